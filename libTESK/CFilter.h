// Filter keys and the separable Gaussian and derivative filters.
//
//     CFilter* gauss = CFilter::createFilter(CGaussianFilterInfo(4.0));   // the caller deletes it
//     CMatrix* smooth = gauss->apply(channel, nullptr);                   // the caller deletes it
//     CFilter* dx = CFilter::createFilter(CCartesianFilterInfo(1, 0));
//     CMatrix* lx = dx->apply(*smooth, nullptr);
//
// A key names a filter and compares with another key: Gaussian keys by exact equality of their
// scale (the variance t, in pixels squared), derivative keys by their x and y orders. A filter
// keeps its own copy of its key in `info`.
//
// Gaussian kernels hold exp(-(i - d)^2 / (2t)) for i = 0 .. 2d, d = max(1, ceil(3 sqrt(t))),
// divided by their sum; scale 0 (or -0) gives the identity 0 1 0. A scale below 0, not a number,
// infinite, or with d beyond 2^23 builds no filter: createFilter returns null and the kernel
// builders leave their kernel as it was.
// Derivative kernels: order 1 is -0.5 0 0.5, order 2 is 1 -2 1; other orders give no kernel.
#ifndef LIBTESK_CFILTER_H
#define LIBTESK_CFILTER_H

#include "CMatrix.h"

enum FilterType
{
    FT_GAUSSIAN = 1,
    FT_CARTESIAN = 2
};

class CFilterInfo
{
public:
    FilterType type;

    explicit CFilterInfo(FilterType type);
    virtual ~CFilterInfo();
    // Equal kinds.
    virtual bool operator==(const CFilterInfo& other) const;
};

class CGaussianFilterInfo : public CFilterInfo
{
public:
    double scale;

    explicit CGaussianFilterInfo(double scale);
    // Equal kinds and exactly equal scales (a NaN scale never matches; 0 and -0 match).
    bool operator==(const CFilterInfo& other) const override;
};

class CCartesianFilterInfo : public CFilterInfo
{
public:
    int xOrder;
    int yOrder;

    CCartesianFilterInfo(int xOrder, int yOrder);
    // Equal kinds and equal x and y orders.
    bool operator==(const CFilterInfo& other) const override;
};

class CFilter
{
public:
    CFilterInfo* info;   // the filter's own copy of its key, owned

    virtual ~CFilter();
    CFilter(const CFilter&) = delete;
    CFilter& operator=(const CFilter&) = delete;

    // Filters `input` into `out` (resized to the input's size when needed) or, when `out` is null,
    // into a new matrix that the caller owns and deletes. `out` must not be `input`.
    virtual CMatrix* apply(const CMatrix& input, CMatrix* out) const = 0;

    // The filter named by the key, or null for an unknown kind or a scale that builds no kernel.
    // The caller owns the returned filter and deletes it.
    static CFilter* createFilter(const CFilterInfo& info);

protected:
    explicit CFilter(CFilterInfo* info);
};

class CGaussianFilter : public CFilter
{
public:
    CMatrix verticalKernel;     // (2d + 1) x 1
    CMatrix horizontalKernel;   // 1 x (2d + 1)

    explicit CGaussianFilter(double scale);
    // Column pass, then row pass in place.
    CMatrix* apply(const CMatrix& input, CMatrix* out) const override;
    void createGaussVerticalKernel(double scale);
    void createGaussHorizontalKernel(double scale);
};

class CCartesianFilter : public CFilter
{
public:
    CMatrix xKernel;   // 1 x 3, or empty
    CMatrix yKernel;   // 3 x 1, or empty

    CCartesianFilter(int xOrder, int yOrder);
    // x pass, then y pass, skipping a pass without a kernel; without any kernel returns `out`
    // unchanged (null when none was given).
    CMatrix* apply(const CMatrix& input, CMatrix* out) const override;
    void createXKernel(int order);
    void createYKernel(int order);
};

#endif
