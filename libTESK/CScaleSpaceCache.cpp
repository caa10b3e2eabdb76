#include "CScaleSpaceCache.h"

#include "CFilter.h"
#include "CFilterCache.h"
#include "CMatrix.h"
#include "allocation.h"
#include "global.h"


namespace {

// Plain equality on purpose: nearby scales are different samples, and a NaN scale matches nothing.
bool matches(const CScaleSpaceSampleInfo& entry, ChannelType channel, double scale)
{
    return entry.channel == channel && entry.scale == scale;
}

} // namespace

CScaleSpaceCache::CScaleSpaceCache(const CChannelCache& channelCache, const CFilterCache& filterCache)
    : channelCache(channelCache), filterCache(filterCache)
{
}

CScaleSpaceCache::~CScaleSpaceCache()
{
    for (const CScaleSpaceSampleInfo& entry : samples)
        delete entry.sample;
}

void CScaleSpaceCache::createScaleSpaceSample(ChannelType channel, double scale)
{
    for (const CScaleSpaceSampleInfo& entry : samples)
        if (matches(entry, channel, scale))
            return;

    const CGaussianFilterInfo key(scale);
    CMatrix* sample = nullptr;
    // getChannel has already reported a missing channel; the null entry keeps a second request
    // from reporting it again.
    if (const CMatrix* source = channelCache.getChannel(channel))
        sample = filterCache.applyFilter(key, *source, nullptr);
    // Not recorded, so not leaked; a later request tries again.
    if (!tesk_detail::appendOrDelete(samples, CScaleSpaceSampleInfo{channel, scale, sample}, sample))
        tesk_detail::reportOutOfMemory();
}

CMatrix* CScaleSpaceCache::getScaleSpaceSample(ChannelType channel, double scale) const
{
    for (const CScaleSpaceSampleInfo& entry : samples)
        if (matches(entry, channel, scale))
            return entry.sample;
    return nullptr;
}
