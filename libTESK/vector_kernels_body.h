// The vector kernels of one instruction set: every span and key kernel instantiated for one lane
// width and gathered into that set's VectorKernels table. Internal: not installed.
//
// No include guard: a source includes this once for the set it compiles, having defined
//     TESK_KERNELS_TARGET   the function attribute of the set (empty for the baseline),
//     TESK_KERNELS_TABLE    the name of its table (declared in vector_lanes.h),
// and, in an unnamed namespace inside tesk_detail, KernelTraits: the set's KernelShape.
#include "correlation_spans.h"
#include "histogram_keys.h"

namespace tesk_detail {
namespace {

typedef KernelTraits::Doubles Doubles;

TESK_KERNELS_TARGET void rowKernel(const double* src, const double* k, int taps, double* dst,
                                   ptrdiff_t count)
{
    rowSpan<Doubles, KernelTraits::rowBlock>(src, k, taps, dst, count);
}

TESK_KERNELS_TARGET void rowTwinKernel(const double* src, const double* twin, const double* k,
                                       int taps, double* dst, ptrdiff_t count)
{
    rowSpanTwin<Doubles, KernelTraits::rowBlock, KernelTraits::readsTwin>(src, twin, k, taps,
                                                                           dst, count);
}

TESK_KERNELS_TARGET void columnKernel(const double* const* rows, const double* k, int taps,
                                      double* dst, ptrdiff_t count)
{
    columnSpan<Doubles, KernelTraits::columnBlock>(rows, k, taps, dst, count);
}

TESK_KERNELS_TARGET void columnGroupKernel(const double* const* rows, const double* k, int taps,
                                           double* const* dst, ptrdiff_t twin, ptrdiff_t count)
{
    Doubles kv[kGroupTaps];
    for (int u = 0; u < taps; ++u)
        broadcastLanes(kv[u], k[u]);
    columnSpanGroup<Doubles, kGroup, KernelTraits::groupBlock>(rows, k, kv, taps, dst, twin,
                                                               count);
}

TESK_KERNELS_TARGET void planeKernel(const double* const* rows, const double* k, int kernelRows,
                                     int kc, double* dst, ptrdiff_t count)
{
    planeSpan<Doubles, KernelTraits::planeBlock>(rows, k, kernelRows, kc, dst, count);
}

TESK_KERNELS_TARGET void rowKeysKernel(const Quantiser* quantisers, int n, qint64 offset,
                                       int width, int* keys)
{
    rowKeysSpan<Doubles, KernelTraits::Ints>(quantisers, n, offset, width, keys);
}

} // namespace

const VectorKernels TESK_KERNELS_TABLE = {rowKernel,         rowTwinKernel, columnKernel,
                                          columnGroupKernel, planeKernel,   rowKeysKernel};

} // namespace tesk_detail
