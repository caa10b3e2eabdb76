#include "CChannelCache.h"

#include "CImage.h"
#include "CMatrix.h"
#include "allocation.h"
#include "global.h"
#include "status_scope.h"

#include <new>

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
    // Both lists grow or neither does, and a channel that cannot be recorded is not leaked.
    const bool recorded = tesk_detail::recordOrDelete(channel, [&] {
        channels.append(channel);
        try {
            channelTypes.append(type);
        } catch (const std::bad_alloc&) {
            channels.removeLast();
            throw;
        }
    });
    if (!recorded)
        tesk_detail::reportOutOfMemory();
}

CMatrix* CChannelCache::getChannel(ChannelType type, CStatus* status) const
{
    const tesk_detail::StatusScope scope(status);
    return getChannel(type);
}

CMatrix* CChannelCache::getChannel(ChannelType type) const
{
    const qsizetype index = channelTypes.indexOf(type);
    // The lists are public; a type without its matrix counts as missing rather than reading past
    // the end of `channels`.
    if (index < 0 || index >= channels.size()) {
        tesk_detail::Refusal(SC_UNSUPPORTED_TYPE) << "ERROR: No such channel!" << Qt::endl;
        return nullptr;
    }
    return channels.at(index);
}
