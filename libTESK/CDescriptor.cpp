#include "CDescriptor.h"

#include "CChannelCache.h"
#include "CFilter.h"
#include "CFilterCache.h"
#include "CMatrix.h"
#include "CScaleSpaceCache.h"

#include <QLatin1String>

#include <cmath>
#include <new>

namespace {

const double intensityMin = 0.0;
const double intensityMax = 255.0;
const double derivativeMin = -128.0;
const double derivativeMax = 128.0;

void registerGaussian(CFilterCache& filterCache, double scale)
{
    filterCache.createFilter(CGaussianFilterInfo(scale));
}

void registerGaussianAndDerivative(CFilterCache& filterCache, double scale, int xOrder, int yOrder)
{
    filterCache.createFilter(CGaussianFilterInfo(scale));
    filterCache.createFilter(CCartesianFilterInfo(xOrder, yOrder));
}

bool holdsFilter(const CFilterCache& filterCache, const CFilterInfo& key)
{
    for (const CFilter* filter : filterCache.filters)
        if (filter && filter->info && *filter->info == key)
            return true;
    return false;
}

// The derivative of the sample at the descriptor's scale, times `factor`. Without a sample, or
// without a filter for the orders, `output` comes back as passed and nothing is scaled: a missing
// matrix is never filtered, and a caller's matrix is never multiplied when it was not refilled.
CMatrix* applyDerivative(const CDescriptor& descriptor, const CScaleSpaceCache& scaleSpaceCache,
                         const CFilterCache& filterCache, CMatrix* output, int xOrder, int yOrder,
                         double factor)
{
    const CMatrix* sample = scaleSpaceCache.getScaleSpaceSample(CT_L, descriptor.scale);
    if (!sample)
        return output;
    const CCartesianFilterInfo key(xOrder, yOrder);
    // applyFilter answers a missing key with `output` itself, which cannot be told apart from a
    // refilled `output`; so ask first. The call is still made so that the cache reports the miss.
    const bool held = holdsFilter(filterCache, key);
    CMatrix* result = filterCache.applyFilter(key, *sample, output);
    if (!held || !result)
        return result;
    *result *= factor;
    return result;
}

} // namespace

CDescriptor::CDescriptor(DescriptorType type, double min, double max, double scale, int bins)
    : type(type), min(min), max(max), scale(scale), bins(bins)
{
}

CDescriptor::~CDescriptor() = default;

CDescriptor* CDescriptor::createDescriptor(DescriptorType type, double scale, int bins)
{
    // No exception leaves the library: exhausted memory gives null like an unknown kind.
    switch (type) {
    case DT_L:
        return new (std::nothrow) CLDescriptor(scale, bins);
    case DT_Lx:
        return new (std::nothrow) CLxDescriptor(scale, bins);
    case DT_Lxx:
        return new (std::nothrow) CLxxDescriptor(scale, bins);
    case DT_Ly:
        return new (std::nothrow) CLyDescriptor(scale, bins);
    case DT_Lyy:
        return new (std::nothrow) CLyyDescriptor(scale, bins);
    case DT_Lxy:
        return new (std::nothrow) CLxyDescriptor(scale, bins);
    }
    return nullptr;
}

CDescriptor* CDescriptor::createDescriptor(QString name, double scale, int bins)
{
    // Exact comparison: case and blanks count, so a typo never selects a kind.
    if (name == QLatin1String("L"))
        return createDescriptor(DT_L, scale, bins);
    if (name == QLatin1String("Lx"))
        return createDescriptor(DT_Lx, scale, bins);
    if (name == QLatin1String("Lxx"))
        return createDescriptor(DT_Lxx, scale, bins);
    if (name == QLatin1String("Ly"))
        return createDescriptor(DT_Ly, scale, bins);
    if (name == QLatin1String("Lyy"))
        return createDescriptor(DT_Lyy, scale, bins);
    if (name == QLatin1String("Lxy"))
        return createDescriptor(DT_Lxy, scale, bins);
    return nullptr;
}

// --- L ---------------------------------------------------------------------------------------

CLDescriptor::CLDescriptor(double scale, int bins)
    : CDescriptor(DT_L, intensityMin, intensityMax, scale, bins)
{
}

void CLDescriptor::createRequiredFilters(CFilterCache& filterCache)
{
    registerGaussian(filterCache, scale);
}

void CLDescriptor::createRequiredScales(CScaleSpaceCache& scaleSpaceCache)
{
    scaleSpaceCache.createScaleSpaceSample(CT_L, scale);
}

void CLDescriptor::createRequiredChannels(CChannelCache& channelCache)
{
    channelCache.createChannel(CT_L);
}

CMatrix* CLDescriptor::apply(const CChannelCache&, const CScaleSpaceCache& scaleSpaceCache,
                             const CFilterCache&, CMatrix* output)
{
    const CMatrix* sample = scaleSpaceCache.getScaleSpaceSample(CT_L, scale);
    if (!sample)
        return output;
    return sample->getDeepCopy(output);
}

// --- the five derivative kinds: each differs only in its orders and in its factor, t^(n/2) for
// a total order n

CLxDescriptor::CLxDescriptor(double scale, int bins)
    : CDescriptor(DT_Lx, derivativeMin, derivativeMax, scale, bins)
{
}

void CLxDescriptor::createRequiredFilters(CFilterCache& filterCache)
{
    registerGaussianAndDerivative(filterCache, scale, 1, 0);
}

void CLxDescriptor::createRequiredScales(CScaleSpaceCache& scaleSpaceCache)
{
    scaleSpaceCache.createScaleSpaceSample(CT_L, scale);
}

void CLxDescriptor::createRequiredChannels(CChannelCache& channelCache)
{
    channelCache.createChannel(CT_L);
}

CMatrix* CLxDescriptor::apply(const CChannelCache&, const CScaleSpaceCache& scaleSpaceCache,
                              const CFilterCache& filterCache, CMatrix* output)
{
    return applyDerivative(*this, scaleSpaceCache, filterCache, output, 1, 0, std::sqrt(scale));
}

CLyDescriptor::CLyDescriptor(double scale, int bins)
    : CDescriptor(DT_Ly, derivativeMin, derivativeMax, scale, bins)
{
}

void CLyDescriptor::createRequiredFilters(CFilterCache& filterCache)
{
    registerGaussianAndDerivative(filterCache, scale, 0, 1);
}

void CLyDescriptor::createRequiredScales(CScaleSpaceCache& scaleSpaceCache)
{
    scaleSpaceCache.createScaleSpaceSample(CT_L, scale);
}

void CLyDescriptor::createRequiredChannels(CChannelCache& channelCache)
{
    channelCache.createChannel(CT_L);
}

CMatrix* CLyDescriptor::apply(const CChannelCache&, const CScaleSpaceCache& scaleSpaceCache,
                              const CFilterCache& filterCache, CMatrix* output)
{
    return applyDerivative(*this, scaleSpaceCache, filterCache, output, 0, 1, std::sqrt(scale));
}

CLxxDescriptor::CLxxDescriptor(double scale, int bins)
    : CDescriptor(DT_Lxx, derivativeMin, derivativeMax, scale, bins)
{
}

void CLxxDescriptor::createRequiredFilters(CFilterCache& filterCache)
{
    registerGaussianAndDerivative(filterCache, scale, 2, 0);
}

void CLxxDescriptor::createRequiredScales(CScaleSpaceCache& scaleSpaceCache)
{
    scaleSpaceCache.createScaleSpaceSample(CT_L, scale);
}

void CLxxDescriptor::createRequiredChannels(CChannelCache& channelCache)
{
    channelCache.createChannel(CT_L);
}

CMatrix* CLxxDescriptor::apply(const CChannelCache&, const CScaleSpaceCache& scaleSpaceCache,
                               const CFilterCache& filterCache, CMatrix* output)
{
    return applyDerivative(*this, scaleSpaceCache, filterCache, output, 2, 0, scale);
}

CLyyDescriptor::CLyyDescriptor(double scale, int bins)
    : CDescriptor(DT_Lyy, derivativeMin, derivativeMax, scale, bins)
{
}

void CLyyDescriptor::createRequiredFilters(CFilterCache& filterCache)
{
    registerGaussianAndDerivative(filterCache, scale, 0, 2);
}

void CLyyDescriptor::createRequiredScales(CScaleSpaceCache& scaleSpaceCache)
{
    scaleSpaceCache.createScaleSpaceSample(CT_L, scale);
}

void CLyyDescriptor::createRequiredChannels(CChannelCache& channelCache)
{
    channelCache.createChannel(CT_L);
}

CMatrix* CLyyDescriptor::apply(const CChannelCache&, const CScaleSpaceCache& scaleSpaceCache,
                               const CFilterCache& filterCache, CMatrix* output)
{
    return applyDerivative(*this, scaleSpaceCache, filterCache, output, 0, 2, scale);
}

CLxyDescriptor::CLxyDescriptor(double scale, int bins)
    : CDescriptor(DT_Lxy, derivativeMin, derivativeMax, scale, bins)
{
}

void CLxyDescriptor::createRequiredFilters(CFilterCache& filterCache)
{
    registerGaussianAndDerivative(filterCache, scale, 1, 1);
}

void CLxyDescriptor::createRequiredScales(CScaleSpaceCache& scaleSpaceCache)
{
    scaleSpaceCache.createScaleSpaceSample(CT_L, scale);
}

void CLxyDescriptor::createRequiredChannels(CChannelCache& channelCache)
{
    channelCache.createChannel(CT_L);
}

CMatrix* CLxyDescriptor::apply(const CChannelCache&, const CScaleSpaceCache& scaleSpaceCache,
                               const CFilterCache& filterCache, CMatrix* output)
{
    return applyDerivative(*this, scaleSpaceCache, filterCache, output, 1, 1, scale);
}
