// The channels of one image, each computed at most once.
//
//     CChannelCache channels(image);
//     channels.createChannel(CT_L);
//     CMatrix* l = channels.getChannel(CT_L);   // owned by the cache
//
// The image must outlive the cache. Not copyable: it owns its matrices.
#ifndef LIBTESK_CCHANNELCACHE_H
#define LIBTESK_CCHANNELCACHE_H

#include <QList>

class CImage;
class CMatrix;
class CStatus;

enum ChannelType : int
{
    CT_L = 1
};

class CChannelCache
{
public:
    const CImage& image;
    QList<CMatrix*> channels;           // owned
    QList<ChannelType> channelTypes;    // parallel to channels

    explicit CChannelCache(const CImage& image);
    ~CChannelCache();
    CChannelCache(const CChannelCache&) = delete;
    CChannelCache& operator=(const CChannelCache&) = delete;

    // Computes the intensity of the image (CImage::getL) unless a channel of this type is held.
    void createChannel(ChannelType type);
    // The held channel. Owned by the cache; valid until the cache is destroyed.
    // An unknown type writes "ERROR: No such channel!" and returns null.
    CMatrix* getChannel(ChannelType type) const;
    // The same; `status` (may be null) gets SC_UNSUPPORTED_TYPE for a type not held (CStatus.h).
    CMatrix* getChannel(ChannelType type, CStatus* status) const;
};

#endif
