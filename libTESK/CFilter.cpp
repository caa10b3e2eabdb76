#include "CFilter.h"

#include "scaled_filtering.h"

#include <cmath>
#include <cstdint>
#include <new>

namespace {

// Beyond this half-width a kernel would pass 16 million taps; such scales build nothing.
constexpr double maxHalfWidth = 8388608.0;   // 2^23

// Writes the Gaussian values for `scale` into a kernel already sized to 2d + 1 elements.
void fillGauss(CMatrix& kernel, double scale, int d)
{
    if (scale == 0.0) {
        // The identity; it is not normalised, so it passes finite values through unchanged.
        kernel.data[0] = 0.0;
        kernel.data[1] = 1.0;
        kernel.data[2] = 0.0;
        return;
    }
    const int taps = 2 * d + 1;
    double sum = 0.0;
    for (int i = 0; i < taps; ++i) {
        // (i - d)^2 reaches 2^46 for the widest kernels: form it in 64 bits.
        const std::int64_t offset = static_cast<std::int64_t>(i) - d;
        const std::int64_t square = offset * offset;
        kernel.data[i] = std::exp(-static_cast<double>(square) / (2.0 * scale));
        sum += kernel.data[i];
    }
    // The centre element is exp(0) = 1, so the sum is at least 1.
    kernel /= sum;
}

void buildGauss(CMatrix& kernel, double scale, bool vertical)
{
    const int d = CGaussianFilter::gaussHalfWidth(scale);
    if (d < 0)
        return;
    const int taps = 2 * d + 1;
    if (vertical)
        kernel.resize(taps, 1);
    else
        kernel.resize(1, taps);
    if (!kernel.data)
        return;   // the allocation failed and was reported by the matrix
    fillGauss(kernel, scale, d);
}

void buildDerivative(CMatrix& kernel, int order, bool alongX)
{
    double values[3];
    if (order == 1) {
        values[0] = -0.5;
        values[1] = 0.0;
        values[2] = 0.5;
    } else if (order == 2) {
        values[0] = 1.0;
        values[1] = -2.0;
        values[2] = 1.0;
    } else {
        return;
    }
    if (alongX)
        kernel.resize(1, 3);
    else
        kernel.resize(3, 1);
    if (!kernel.data)
        return;
    for (int i = 0; i < 3; ++i)
        kernel.data[i] = values[i];
}

bool hasOrder(int order)
{
    return order == 1 || order == 2;
}

} // namespace

CFilterInfo::CFilterInfo(FilterType type)
    : type(type)
{
}

CFilterInfo::~CFilterInfo() = default;

bool CFilterInfo::operator==(const CFilterInfo& other) const
{
    return type == other.type;
}

CGaussianFilterInfo::CGaussianFilterInfo(double scale)
    : CFilterInfo(FT_GAUSSIAN), scale(scale)
{
}

bool CGaussianFilterInfo::operator==(const CFilterInfo& other) const
{
    if (type != other.type)
        return false;
    // `type` is a public field: check the class too before reading the scale.
    const CGaussianFilterInfo* gauss = dynamic_cast<const CGaussianFilterInfo*>(&other);
    return gauss && scale == gauss->scale;
}

CCartesianFilterInfo::CCartesianFilterInfo(int xOrder, int yOrder)
    : CFilterInfo(FT_CARTESIAN), xOrder(xOrder), yOrder(yOrder)
{
}

bool CCartesianFilterInfo::operator==(const CFilterInfo& other) const
{
    if (type != other.type)
        return false;
    const CCartesianFilterInfo* cartesian = dynamic_cast<const CCartesianFilterInfo*>(&other);
    return cartesian && xOrder == cartesian->xOrder && yOrder == cartesian->yOrder;
}

CFilter::CFilter(CFilterInfo* info)
    : info(info)
{
}

CFilter::~CFilter()
{
    delete info;
}

CFilter* CFilter::createFilter(const CFilterInfo& info)
{
    try {
        if (info.type == FT_GAUSSIAN) {
            const CGaussianFilterInfo* key = dynamic_cast<const CGaussianFilterInfo*>(&info);
            if (!key || CGaussianFilter::gaussHalfWidth(key->scale) < 0)
                return nullptr;
            CGaussianFilter* filter = new CGaussianFilter(key->scale);
            if (!filter->horizontalKernel.data || !filter->verticalKernel.data) {
                delete filter;
                return nullptr;
            }
            return filter;
        }
        if (info.type == FT_CARTESIAN) {
            const CCartesianFilterInfo* key = dynamic_cast<const CCartesianFilterInfo*>(&info);
            if (!key)
                return nullptr;
            CCartesianFilter* filter = new CCartesianFilter(key->xOrder, key->yOrder);
            if ((hasOrder(key->xOrder) && !filter->xKernel.data)
                || (hasOrder(key->yOrder) && !filter->yKernel.data)) {
                delete filter;
                return nullptr;
            }
            return filter;
        }
    } catch (const std::bad_alloc&) {
        // The filter or its key copy could not be allocated: no filter, as for an unknown kind.
    }
    return nullptr;
}

CGaussianFilter::CGaussianFilter(double scale)
    : CFilter(new CGaussianFilterInfo(scale))
{
    createGaussHorizontalKernel(scale);
    createGaussVerticalKernel(scale);
}

CMatrix* CGaussianFilter::apply(const CMatrix& input, CMatrix* out) const
{
    // Without this, a given `out` would keep its old contents and then get a row pass.
    if (!input.data)
        return out;
    // Column pass, then row pass, fused: the same bits without the intermediate matrix.
    return CMatrix::convolveSeparable(input, verticalKernel, horizontalKernel, out);
}

void CGaussianFilter::createGaussVerticalKernel(double scale)
{
    buildGauss(verticalKernel, scale, true);
}

void CGaussianFilter::createGaussHorizontalKernel(double scale)
{
    buildGauss(horizontalKernel, scale, false);
}

int CGaussianFilter::gaussHalfWidth(double scale)
{
    if (!(scale >= 0.0))   // also refuses NaN
        return -1;
    const double half = std::ceil(3.0 * std::sqrt(scale));
    // Compared as a double before the conversion: infinity and huge values never reach the int.
    if (!(half <= maxHalfWidth))
        return -1;
    const int d = static_cast<int>(half);
    return d < 1 ? 1 : d;
}

CCartesianFilter::CCartesianFilter(int xOrder, int yOrder)
    : CFilter(new CCartesianFilterInfo(xOrder, yOrder))
{
    createXKernel(xOrder);
    createYKernel(yOrder);
}

CMatrix* CCartesianFilter::apply(const CMatrix& input, CMatrix* out) const
{
    return tesk_detail::applyCartesianScaled(*this, input, out, nullptr);
}

void CCartesianFilter::createXKernel(int order)
{
    buildDerivative(xKernel, order, true);
}

void CCartesianFilter::createYKernel(int order)
{
    buildDerivative(yKernel, order, false);
}

namespace tesk_detail {

CMatrix* applyCartesianScaled(const CCartesianFilter& filter, const CMatrix& input, CMatrix* out,
                              const double* factor)
{
    // Where no pass runs, `out` comes back as given, and is still scaled when there is one, as
    // apply followed by *= would do.
    const auto unfiltered = [&] {
        if (out && factor)
            *out *= *factor;
        return out;
    };
    if (!input.data)
        return unfiltered();
    const CMatrix& x = filter.xKernel;
    const CMatrix& y = filter.yKernel;
    // A kernel counts when it has storage; a failed or never-built kernel is skipped.
    if (x.data && x.cols > 0) {
        if (y.data && y.rows > 0)
            return convolveSeparableScaled(input, x, y, out, factor);   // x pass, then y
        return convolveScaled(input, x, out, factor);
    }
    if (y.data && y.rows > 0)
        return convolveScaled(input, y, out, factor);
    // No kernel at all: nothing to compute, and the input is not copied.
    return unfiltered();
}

} // namespace tesk_detail
