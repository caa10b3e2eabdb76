// Filter keys and the separable Gaussian and derivative filters.
//
//     CFilter* gauss = CFilter::createFilter(CGaussianFilterInfo(4.0));   // null for a bad scale
//     CMatrix* smooth = gauss->apply(channel, nullptr);
//     CFilter* dx = CFilter::createFilter(CCartesianFilterInfo(1, 0));
//     CMatrix* lx = dx->apply(*smooth, nullptr);
//     delete lx; delete smooth; delete dx; delete gauss;
//
// A key names a filter and compares with another key: Gaussian keys by exact equality of their
// scale (the variance t, in pixels squared; no tolerance), derivative keys by their x and y
// orders. Keys are plain values built as locals; a filter keeps its own heap copy in `info`.
//
// Gaussian kernels hold exp(-(i - d)^2 / (2t)) for i = 0 .. 2d, d = max(1, ceil(3 sqrt(t))),
// divided by their sum; scale 0 (or -0) gives the identity 0 1 0, left unnormalised. A scale
// below 0, not a number, infinite, or with d beyond 2^23 builds no kernel: createFilter returns
// null and the kernel builders leave their kernel as it was.
// Derivative kernels, rows for x and columns for y: order 1 is -0.5 0 0.5 (half the difference
// of the next and the previous element), order 2 is 1 -2 1; any other order gives no kernel.
//
// Filters apply their kernels with CMatrix::convolve, a zero-padded correlation: near a border
// the clipped window is not renormalised, so smoothing darkens the border.
#ifndef LIBTESK_CFILTER_H
#define LIBTESK_CFILTER_H

#include "CMatrix.h"

// The underlying type is fixed so that any 32-bit value read into `type` is a valid value; values
// other than the two below name no filter.
enum FilterType : int
{
    FT_GAUSSIAN = 1,
    FT_CARTESIAN = 2
};

// The common part of a key. Never used as a key on its own.
class CFilterInfo
{
public:
    FilterType type;

    explicit CFilterInfo(FilterType type);
    // Virtual: a filter deletes its copy of the key through a CFilterInfo pointer.
    virtual ~CFilterInfo();
    // Equal kinds. The filter cache calls it on the held key, so the held key's class decides.
    virtual bool operator==(const CFilterInfo& other) const;
};

class CGaussianFilterInfo : public CFilterInfo
{
public:
    double scale;   // variance t, pixels squared

    explicit CGaussianFilterInfo(double scale);
    // Equal kinds and exactly equal scales (a NaN scale never matches; 0 and -0 match). A key
    // whose `type` says Gaussian but which is no CGaussianFilterInfo never matches.
    bool operator==(const CFilterInfo& other) const override;
};

class CCartesianFilterInfo : public CFilterInfo
{
public:
    int xOrder;   // along increasing column index
    int yOrder;   // along increasing row index

    CCartesianFilterInfo(int xOrder, int yOrder);
    // Equal kinds and equal x and y orders. A key whose `type` says derivative but which is no
    // CCartesianFilterInfo never matches.
    bool operator==(const CFilterInfo& other) const override;
};

class CFilter
{
public:
    CFilterInfo* info;   // the filter's own copy of its key, owned; deleted with the filter

    virtual ~CFilter();
    CFilter(const CFilter&) = delete;
    CFilter& operator=(const CFilter&) = delete;

    // Filters `input` into `out`, resized to the input's size when needed, and returns `out`;
    // when `out` is null, into a new matrix. The caller owns the returned matrix and deletes it.
    // An input without storage leaves `out` untouched and returns it (null when none was given).
    // `out` may be `input`: the first pass is then formed aside.
    virtual CMatrix* apply(const CMatrix& input, CMatrix* out) const = 0;

    // The filter named by the key, with its kernels built; null, silently, for a kind other than
    // FT_GAUSSIAN and FT_CARTESIAN, a key whose class does not match its kind, a scale that builds
    // no kernel, or a failed allocation. The caller owns the returned filter and deletes it.
    static CFilter* createFilter(const CFilterInfo& info);

protected:
    // Takes ownership of `info`, a heap key.
    explicit CFilter(CFilterInfo* info);
};

class CGaussianFilter : public CFilter
{
public:
    CMatrix verticalKernel;     // (2d + 1) x 1
    CMatrix horizontalKernel;   // 1 x (2d + 1), the same values

    // Keeps a key for `scale` and builds the horizontal, then the vertical kernel. With a scale
    // that builds no kernel both kernels stay empty and apply returns `out` as given.
    explicit CGaussianFilter(double scale);

    // Column pass into `out`, then row pass in place.
    CMatrix* apply(const CMatrix& input, CMatrix* out) const override;

    // Rebuild one kernel for `scale`; a scale that builds no kernel leaves it as it was.
    void createGaussVerticalKernel(double scale);
    void createGaussHorizontalKernel(double scale);

    // The half-width d of the kernel for `scale`, or -1 when the scale builds no kernel (below 0,
    // not a number, infinite, or d beyond 2^23, where the kernel would pass 16 million taps).
    static int gaussHalfWidth(double scale);
};

class CCartesianFilter : public CFilter
{
public:
    CMatrix xKernel;   // 1 x 3, or empty
    CMatrix yKernel;   // 3 x 1, or empty

    // Keeps a key for the orders and builds the x, then the y kernel.
    CCartesianFilter(int xOrder, int yOrder);

    // x pass into `out`, then y pass in place, skipping a pass without a kernel. Without any
    // kernel (orders other than 1 and 2) returns `out` unchanged (null when none was given).
    CMatrix* apply(const CMatrix& input, CMatrix* out) const override;

    // Rebuild one kernel for order 1 or 2; any other order leaves it as it was.
    void createXKernel(int order);
    void createYKernel(int order);
};

#endif
