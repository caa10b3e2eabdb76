// The smoothed samples of one image, one per (channel, scale), shared by every descriptor.
//
//     CScaleSpaceCache samples(channelCache, filterCache);
//     samples.createScaleSpaceSample(CT_L, 2.0);
//     CMatrix* s = samples.getScaleSpaceSample(CT_L, 2.0);   // owned by the cache
//
// Both caches must outlive this one. Scales match only under exact equality. After a missing
// channel no smoothing is attempted and an entry with a null sample is recorded. Not copyable.
#ifndef LIBTESK_CSCALESPACECACHE_H
#define LIBTESK_CSCALESPACECACHE_H

#include "CChannelCache.h"

#include <QList>

class CFilterCache;
class CMatrix;

struct CScaleSpaceSampleInfo
{
    ChannelType channel;
    double scale;
    CMatrix* sample;   // null when smoothing failed; owned by the cache holding the record
};

class CScaleSpaceCache
{
public:
    const CChannelCache& channelCache;
    const CFilterCache& filterCache;
    QList<CScaleSpaceSampleInfo> samples;

    CScaleSpaceCache(const CChannelCache& channelCache, const CFilterCache& filterCache);
    ~CScaleSpaceCache();
    CScaleSpaceCache(const CScaleSpaceCache&) = delete;
    CScaleSpaceCache& operator=(const CScaleSpaceCache&) = delete;

    // Smooths the channel with the registered Gaussian of exactly this scale, unless held.
    void createScaleSpaceSample(ChannelType channel, double scale);
    // The held sample, or null. Owned by the cache; valid until the cache is destroyed.
    CMatrix* getScaleSpaceSample(ChannelType channel, double scale) const;
};

#endif
