#include "CDescriptor.h"

#include "CChannelCache.h"
#include "CFilter.h"
#include "CFilterCache.h"
#include "CMatrix.h"
#include "CScaleSpaceCache.h"
#include "descriptor_kinds.h"
#include "scaled_filtering.h"

#include <new>

using tesk_detail::DescriptorKind;
using tesk_detail::descriptorKindNamed;
using tesk_detail::descriptorKindOf;
using tesk_detail::normalisationFactor;

namespace {

// The row of one of the six kinds. Each class names its own kind rather than reading its public
// `type` field, which a caller could have changed.
const DescriptorKind& kindRow(DescriptorType type)
{
    return *descriptorKindOf(type);
}

void registerFilters(CFilterCache& filterCache, const DescriptorKind& kind, double scale)
{
    filterCache.createFilter(CGaussianFilterInfo(scale));
    if (kind.isDerivative())
        filterCache.createFilter(CCartesianFilterInfo(kind.xOrder, kind.yOrder));
}

// The filter the cache applies for the key: its first match.
const CFilter* heldFilter(const CFilterCache& filterCache, const CFilterInfo& key)
{
    for (const CFilter* filter : filterCache.filters)
        if (filter && filter->info && *filter->info == key)
            return filter;
    return nullptr;
}

// The derivative of the sample at the descriptor's scale, times the kind's factor. Without a
// sample, or without a filter for the orders, `output` comes back as passed and nothing is scaled:
// a missing matrix is never filtered, and a caller's matrix is never multiplied when it was not
// refilled.
CMatrix* applyDerivative(const CDescriptor& descriptor, const DescriptorKind& kind,
                         const CScaleSpaceCache& scaleSpaceCache, const CFilterCache& filterCache,
                         CMatrix* output)
{
    const CMatrix* sample = scaleSpaceCache.getScaleSpaceSample(CT_L, descriptor.scale);
    if (!sample)
        return output;
    const CCartesianFilterInfo key(kind.xOrder, kind.yOrder);
    const CFilter* filter = heldFilter(filterCache, key);
    // applyFilter answers a missing key with `output` itself, which cannot be told apart from a
    // refilled `output`; so ask first. The call is still made so that the cache reports the miss.
    if (!filter)
        return filterCache.applyFilter(key, *sample, output);
    const double factor = normalisationFactor(kind, descriptor.scale);
    // The library's own filter scales each row as it forms it, saving a pass over the output.
    if (const CCartesianFilter* cartesian = dynamic_cast<const CCartesianFilter*>(filter))
        return tesk_detail::applyCartesianScaled(*cartesian, *sample, output, &factor);
    CMatrix* result = filterCache.applyFilter(key, *sample, output);
    if (result)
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
    const DescriptorKind* kind = descriptorKindNamed(name);
    return kind ? createDescriptor(kind->type, scale, bins) : nullptr;
}

// --- L ---------------------------------------------------------------------------------------

CLDescriptor::CLDescriptor(double scale, int bins)
    : CDescriptor(DT_L, kindRow(DT_L).min, kindRow(DT_L).max, scale, bins)
{
}

void CLDescriptor::createRequiredFilters(CFilterCache& filterCache)
{
    registerFilters(filterCache, kindRow(DT_L), scale);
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

// --- the five derivative kinds: each differs only in its row of the kind table, which gives its
// orders and its factor t^(n/2) for a total order n. Their members are one text, stamped out per
// class, so that no kind can drift from the others.

#define TESK_DERIVATIVE_DESCRIPTOR(Class, kind)                                                       \
    Class::Class(double scale, int bins)                                                              \
        : CDescriptor(kind, kindRow(kind).min, kindRow(kind).max, scale, bins)                        \
    {                                                                                                 \
    }                                                                                                 \
                                                                                                      \
    void Class::createRequiredFilters(CFilterCache& filterCache)                                      \
    {                                                                                                 \
        registerFilters(filterCache, kindRow(kind), scale);                                           \
    }                                                                                                 \
                                                                                                      \
    void Class::createRequiredScales(CScaleSpaceCache& scaleSpaceCache)                               \
    {                                                                                                 \
        scaleSpaceCache.createScaleSpaceSample(CT_L, scale);                                          \
    }                                                                                                 \
                                                                                                      \
    void Class::createRequiredChannels(CChannelCache& channelCache)                                   \
    {                                                                                                 \
        channelCache.createChannel(CT_L);                                                             \
    }                                                                                                 \
                                                                                                      \
    CMatrix* Class::apply(const CChannelCache&, const CScaleSpaceCache& scaleSpaceCache,              \
                          const CFilterCache& filterCache, CMatrix* output)                           \
    {                                                                                                 \
        return applyDerivative(*this, kindRow(kind), scaleSpaceCache, filterCache, output);           \
    }

TESK_DERIVATIVE_DESCRIPTOR(CLxDescriptor, DT_Lx)
TESK_DERIVATIVE_DESCRIPTOR(CLyDescriptor, DT_Ly)
TESK_DERIVATIVE_DESCRIPTOR(CLxxDescriptor, DT_Lxx)
TESK_DERIVATIVE_DESCRIPTOR(CLyyDescriptor, DT_Lyy)
TESK_DERIVATIVE_DESCRIPTOR(CLxyDescriptor, DT_Lxy)

#undef TESK_DERIVATIVE_DESCRIPTOR
