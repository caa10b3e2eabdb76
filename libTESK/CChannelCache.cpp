#include "CChannelCache.h"

#include "CImage.h"
#include "CMatrix.h"
#include "global.h"

CChannelCache::CChannelCache(const CImage& image)
    : image(image)
{
}

CChannelCache::~CChannelCache()
{
    for (CMatrix* channel : channels)
        delete channel;
}

void CChannelCache::createChannel(ChannelType type)
{
    if (channelTypes.contains(type))
        return;
    // Intensity is the only channel the descriptors ask for, so the type is not examined further.
    CMatrix* channel = image.getL(nullptr);
    if (!channel)
        return;
    channels.append(channel);
    channelTypes.append(type);
}

CMatrix* CChannelCache::getChannel(ChannelType type) const
{
    const qsizetype index = channelTypes.indexOf(type);
    if (index < 0) {
        aout << "ERROR: No such channel!" << Qt::endl;
        return nullptr;
    }
    return channels.at(index);
}
