// The entry point: a descriptor specification turned into histograms of images.
//
//     CSystem system("Lx(2,16)+Ly(2,16)");
//     CImage image;
//     if (image.loadFromFile("picture.ppm") == 0) {
//         CTesk* histogram = system.computeHistogram(image, 6);   // the caller deletes it
//         histogram->serialize(aout);
//         delete histogram;
//     }
//
// The specification is a "+"-separated list of terms NAME(SCALE,BINS); the pieces are cut by
// position (Lx(2,16 reads as Lx(2,16); Lx(2) gives scale 0 and 0 bins), numbers that do not
// convert become 0, and an unknown name adds no descriptor and writes
// ERROR: Unknown descriptor 'NAME'. Not copyable. To check a specification before building a system
// from it, or to give descriptors their own ranges, read it with CSpecification.
#ifndef LIBTESK_CSYSTEM_H
#define LIBTESK_CSYSTEM_H

#include "CDescriptorList.h"
#include "CFilterCache.h"

#include <QList>
#include <QString>

class CImage;
class CMatrix;
class CTesk;

class CSystem
{
public:
    CDescriptorList descriptorList;
    CFilterCache filterCache;   // destroyed before the list

    explicit CSystem(QString specification);
    CSystem(const CSystem&) = delete;
    CSystem& operator=(const CSystem&) = delete;

    // One new output per descriptor, in list order. The caller owns the returned matrices and
    // deletes them.
    QList<CMatrix*> computeDescriptorOutputs(const CImage& image) const;
    // The joint histogram of the image, counting pixels at least `border` from each edge; empty
    // (with the reason on aout) when the outputs cannot be counted. Null only when memory is
    // exhausted ("ERROR: Out of memory!"). The caller owns the returned histogram and deletes it.
    CTesk* computeHistogram(const CImage& image, int border) const;
};

#endif
