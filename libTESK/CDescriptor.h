// Descriptors: what is measured at every pixel, and the range and bin count it is quantised with.
//
//     CDescriptor* lx = CDescriptor::createDescriptor("Lx", 2.0, 16);   // the caller deletes it
//     // usually through a list: list.addDescriptor("Lx", 2.0, 16);
//
// Six kinds, each working on the intensity smoothed at `scale` (the variance t of the Gaussian):
//   L   smoothed intensity, range 0 .. 255
//   Lx, Ly          first derivatives times sqrt(t), range -128 .. 128
//   Lxx, Lyy, Lxy   second derivatives times t, range -128 .. 128
// x grows to the right (columns), y downward (rows).
//
// `apply` with no sample for its scale, or no filter for its derivative key, returns `output` as
// it was passed (null when none) and scales nothing.
#ifndef LIBTESK_CDESCRIPTOR_H
#define LIBTESK_CDESCRIPTOR_H

#include <QString>

class CMatrix;
class CChannelCache;
class CScaleSpaceCache;
class CFilterCache;

enum DescriptorType : int
{
    DT_L = 1,
    DT_Lx = 2,
    DT_Lxx = 3,
    DT_Ly = 4,
    DT_Lyy = 5,
    DT_Lxy = 6
};

class CDescriptor
{
public:
    DescriptorType type;
    double min;
    double max;
    double scale;
    int bins;

    virtual ~CDescriptor();

    // Registers every filter that apply and its sample need (once per system).
    virtual void createRequiredFilters(CFilterCache& filterCache) = 0;
    // Requests the smoothed sample that apply reads (once per image, after the channels).
    virtual void createRequiredScales(CScaleSpaceCache& scaleSpaceCache) = 0;
    // Requests the channel the sample is made from (once per image, first).
    virtual void createRequiredChannels(CChannelCache& channelCache) = 0;
    // The descriptor's output for the whole image into `output`, or into a new matrix when
    // `output` is null. The caller owns the returned matrix and deletes it. Requires the filters,
    // the channel and the sample to have been prepared on the same caches.
    virtual CMatrix* apply(const CChannelCache& channelCache, const CScaleSpaceCache& scaleSpaceCache,
                           const CFilterCache& filterCache, CMatrix* output) = 0;

    // A new descriptor of the given kind, or null for a kind that is none of the six (nothing is
    // written). The caller owns the returned descriptor and deletes it.
    static CDescriptor* createDescriptor(DescriptorType type, double scale, int bins);
    // A new descriptor named exactly "L", "Lx", "Lxx", "Ly", "Lyy" or "Lxy" (case and blanks
    // count), or null. The caller owns the returned descriptor and deletes it.
    static CDescriptor* createDescriptor(QString name, double scale, int bins);

protected:
    CDescriptor(DescriptorType type, double min, double max, double scale, int bins);
    CDescriptor(const CDescriptor&) = default;
    CDescriptor& operator=(const CDescriptor&) = default;
};

// smoothed intensity, a copy of the sample
class CLDescriptor : public CDescriptor
{
public:
    CLDescriptor(double scale, int bins);
    void createRequiredFilters(CFilterCache& filterCache) override;
    void createRequiredScales(CScaleSpaceCache& scaleSpaceCache) override;
    void createRequiredChannels(CChannelCache& channelCache) override;
    CMatrix* apply(const CChannelCache& channelCache, const CScaleSpaceCache& scaleSpaceCache,
                   const CFilterCache& filterCache, CMatrix* output) override;
};

// first derivative in x, times sqrt(scale)
class CLxDescriptor : public CDescriptor
{
public:
    CLxDescriptor(double scale, int bins);
    void createRequiredFilters(CFilterCache& filterCache) override;
    void createRequiredScales(CScaleSpaceCache& scaleSpaceCache) override;
    void createRequiredChannels(CChannelCache& channelCache) override;
    CMatrix* apply(const CChannelCache& channelCache, const CScaleSpaceCache& scaleSpaceCache,
                   const CFilterCache& filterCache, CMatrix* output) override;
};

// first derivative in y, times sqrt(scale)
class CLyDescriptor : public CDescriptor
{
public:
    CLyDescriptor(double scale, int bins);
    void createRequiredFilters(CFilterCache& filterCache) override;
    void createRequiredScales(CScaleSpaceCache& scaleSpaceCache) override;
    void createRequiredChannels(CChannelCache& channelCache) override;
    CMatrix* apply(const CChannelCache& channelCache, const CScaleSpaceCache& scaleSpaceCache,
                   const CFilterCache& filterCache, CMatrix* output) override;
};

// second derivative in x, times scale
class CLxxDescriptor : public CDescriptor
{
public:
    CLxxDescriptor(double scale, int bins);
    void createRequiredFilters(CFilterCache& filterCache) override;
    void createRequiredScales(CScaleSpaceCache& scaleSpaceCache) override;
    void createRequiredChannels(CChannelCache& channelCache) override;
    CMatrix* apply(const CChannelCache& channelCache, const CScaleSpaceCache& scaleSpaceCache,
                   const CFilterCache& filterCache, CMatrix* output) override;
};

// second derivative in y, times scale
class CLyyDescriptor : public CDescriptor
{
public:
    CLyyDescriptor(double scale, int bins);
    void createRequiredFilters(CFilterCache& filterCache) override;
    void createRequiredScales(CScaleSpaceCache& scaleSpaceCache) override;
    void createRequiredChannels(CChannelCache& channelCache) override;
    CMatrix* apply(const CChannelCache& channelCache, const CScaleSpaceCache& scaleSpaceCache,
                   const CFilterCache& filterCache, CMatrix* output) override;
};

// mixed second derivative, times scale
class CLxyDescriptor : public CDescriptor
{
public:
    CLxyDescriptor(double scale, int bins);
    void createRequiredFilters(CFilterCache& filterCache) override;
    void createRequiredScales(CScaleSpaceCache& scaleSpaceCache) override;
    void createRequiredChannels(CChannelCache& channelCache) override;
    CMatrix* apply(const CChannelCache& channelCache, const CScaleSpaceCache& scaleSpaceCache,
                   const CFilterCache& filterCache, CMatrix* output) override;
};

#endif
