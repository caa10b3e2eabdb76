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
//
// Histograms by bands. computeHistogram does not call computeDescriptorOutputs: it forms the
// histogram a band of rows at a time (a few to a few dozen rows, chosen from the picture's width),
// each band's channel rows, samples, outputs and keys made while the band is in the cache and
// counted into one table for the whole interior, so that no matrix of the picture's size is made
// (8192 x 8192 grey with Lx(2,16)+Ly(2,16): a few MiB besides the picture, where whole matrices
// took 2 GiB). The histogram is bit for bit the one of computeDescriptorOutputs counted by CTesk:
// each band carries the rows its Gaussians and derivatives reach, and its windows are clipped
// only at the picture's edges. A departure from the order of one picture: channel rows, samples,
// outputs and the release of the caches' rows follow one another per band, not per picture, and
// the intensity is read band by band instead of by one CImage::getL call; no descriptor's or
// cache's virtual or member function is called for it. Where bands could not keep every result
// and every line on aout the same, computeHistogram takes the whole-matrix path of
// computeDescriptorOutputs and CTesk, with the order described for those: a descriptor or filter
// (or filter key) in the system's public lists that is not of the library's own classes, kernels
// changed after the system was built, a Gaussian of more than 1025 taps, a descriptor without
// bins or joint bins beyond 2^31 - 1, a negative border, a picture of another type than IT_RGB and
// IT_GRAY or without its block (whose lines must come in their order), or band buffers that cannot
// be had. computeDescriptorOutputs itself keeps the order of the caches' and descriptors' headers.
//
// Kernels are built when the system is, so their memory is bounded as CSpecification bounds it
// (CSpecification::maxKernelBytes, for the elements of every distinct filter's kernels): a
// departure from reading every term, so that a short string cannot take gigabytes. Terms are
// counted in order, and a term whose new kernels would take the total past the bound adds no
// descriptor and writes
// ERROR: Kernels too large: 'TERM' would take the kernels to 537 MB; the bound is 500 MB
// (the term as written); later terms are read as ever.
//
// Memory kept between calls. The matrices of one picture are large (8 MiB each for 1024 x 1024)
// and the C library hands such blocks back to the system when they are freed, so that the next
// picture would pay a page fault for every 4 KiB it writes, several times the arithmetic itself.
// So computeHistogram and computeDescriptorOutputs (and CTeskGrid::compute and
// CRangeFit::addImage, which are made the same way) keep the element blocks (of 128 KiB and more)
// of the matrices they release, and take them back for matrices of exactly the same size in the
// next call: the only state the library keeps from one call to the next, and a departure from a
// library that keeps none. The bound is one call's working set: the most bytes of such blocks
// held at once in the last call (for the bands of Lx(2,16)+Ly(2,16), about 1 MiB on a 1024 x 1024
// picture; on the whole-matrix path 32 MiB: channel, sample, two outputs). At the end of every call the oldest kept blocks
// beyond that bound are freed, and during a call as well beyond the larger of the last call's and
// the open call's working set; so the memory a program holds is at most one call's working set
// more than without the reuse, and only while a picture of a new size takes the place of the
// last one. The kept blocks are process-wide, shared by every system, not synchronised (the
// library is used from one thread at a time, as ever), freed by releaseKeptMemory and when the
// library is unloaded, and poisoned under AddressSanitizer while kept, so that a use after
// release is still reported. Nothing of it shows in any result: every element of a matrix is
// written before it is read. Matrices handed to the caller hold plain heap blocks as always (free
// and realloc accept them; a leak of one is still a leak to LeakSanitizer), and matrices made or
// released outside these two calls never take part.
#ifndef LIBTESK_CSYSTEM_H
#define LIBTESK_CSYSTEM_H

#include "CDescriptorList.h"
#include "CFilterCache.h"

#include <QList>
#include <QString>

#include <cstddef>

class CImage;
class CMatrix;
class CStatus;
class CTesk;

class CSystem
{
public:
    CDescriptorList descriptorList;
    CFilterCache filterCache;   // destroyed before the list

    explicit CSystem(QString specification);
    // The same system; `status` (may be null) gets the first term refused (CStatus.h): an
    // unknown name or kernels beyond the bound give SC_BAD_SPECIFICATION, exhausted memory
    // SC_OUT_OF_MEMORY. The system is built from the other terms all the same.
    CSystem(QString specification, CStatus* status);
    CSystem(const CSystem&) = delete;
    CSystem& operator=(const CSystem&) = delete;

    // One new output per descriptor, in list order. The caller owns the returned matrices and
    // deletes them.
    QList<CMatrix*> computeDescriptorOutputs(const CImage& image) const;
    // The same outputs; `status` (may be null) gets the first refusal of the call (CStatus.h),
    // for instance SC_UNSUPPORTED_TYPE for a picture of another type than IT_RGB and IT_GRAY
    // (whose outputs are computed from zeros, as without a status).
    QList<CMatrix*> computeDescriptorOutputs(const CImage& image, CStatus* status) const;
    // The joint histogram of the image, counting pixels at least `border` from each edge, formed
    // by bands (see above); empty (with the reason on aout) when the outputs cannot be counted.
    // Null only when memory is exhausted ("ERROR: Out of memory!"). The caller owns the returned
    // histogram and deletes it.
    CTesk* computeHistogram(const CImage& image, int border) const;
    // The same histogram; `status` (may be null) gets the first refusal of the call (CStatus.h):
    // those of CTesk's constructor, SC_UNSUPPORTED_TYPE for a picture of another type,
    // SC_FILTER_NOT_FOUND for a descriptor whose filter was never built, SC_OUT_OF_MEMORY.
    CTesk* computeHistogram(const CImage& image, int border, CStatus* status) const;

    // Bytes of the element blocks kept for the next call now (see above).
    static size_t keptMemory();
    // Frees every kept block, for a program that is done with pictures for a while.
    static void releaseKeptMemory();
};

#endif
