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

// Two, four or eight doubles wide, by the KernelTraits the including source defined first. Since
// that type sits in an unnamed namespace, each source gets its own kernels under the same names,
// and only the table at the end is visible to the others.
typedef KernelTraits::Doubles Doubles;

// Tests `factor` once for the whole span and passes the answer on as a template argument, so the
// loop without a factor is instantiated apart from the one with it. The kernels below that take a
// factor do the same.
TESK_KERNELS_TARGET void rowKernel(const double* src, const double* k, int taps, double* dst,
                                   ptrdiff_t count, const double* factor)
{
    if (factor)
        rowSpan<Doubles, KernelTraits::rowBlock, true>(src, k, taps, dst, count, factor);
    else
        rowSpan<Doubles, KernelTraits::rowBlock, false>(src, k, taps, dst, count, factor);
}

// `readsTwin` is fixed for the set, true for four and eight lanes and false for two, so `twin` is
// passed in either case and the template argument tells the span whether to use it.
TESK_KERNELS_TARGET void rowTwinKernel(const double* src, const double* twin, const double* k,
                                       int taps, double* dst, ptrdiff_t count,
                                       const double* factor)
{
    if (factor)
        rowSpanTwin<Doubles, KernelTraits::rowBlock, KernelTraits::readsTwin, true>(
            src, twin, k, taps, dst, count, factor);
    else
        rowSpanTwin<Doubles, KernelTraits::rowBlock, KernelTraits::readsTwin, false>(
            src, twin, k, taps, dst, count, factor);
}

TESK_KERNELS_TARGET void columnKernel(const double* const* rows, const double* k, int taps,
                                      double* dst, ptrdiff_t count, const double* factor)
{
    if (factor)
        columnSpan<Doubles, KernelTraits::columnBlock, true>(rows, k, taps, dst, count, factor);
    else
        columnSpan<Doubles, KernelTraits::columnBlock, false>(rows, k, taps, dst, count, factor);
}

// `taps` must not exceed kGroupTaps (64), the size of `kv`: the loop that fills it makes no check.
TESK_KERNELS_TARGET void columnGroupKernel(const double* const* rows, const double* k, int taps,
                                           double* const* dst, ptrdiff_t twin, ptrdiff_t count,
                                           const double* factor, const double* const* ahead)
{
    constexpr int G = kGroup, B = KernelTraits::groupBlock;
    Doubles kv[kGroupTaps];
    // Spreads each tap over a whole vector before the span starts. Entries of `kv` from `taps` on
    // stay uninitialised, so the span may read only the first `taps`.
    for (int u = 0; u < taps; ++u)
        broadcastLanes(kv[u], k[u]);
    // Two independent options, the factor and the rows to fetch ahead, give four instantiations,
    // so neither has to be tested inside the span.
    if (factor && ahead)
        columnSpanGroup<Doubles, G, B, true, true>(rows, k, kv, taps, dst, twin, count, factor, ahead);
    else if (factor)
        columnSpanGroup<Doubles, G, B, true, false>(rows, k, kv, taps, dst, twin, count, factor, ahead);
    else if (ahead)
        columnSpanGroup<Doubles, G, B, false, true>(rows, k, kv, taps, dst, twin, count, factor, ahead);
    else
        columnSpanGroup<Doubles, G, B, false, false>(rows, k, kv, taps, dst, twin, count, factor, ahead);
}

// Differs from columnGroupKernel only in its block shape. For eight lanes that is eight rows with
// two vectors of sums each, so sixteen columns are formed at a time; `dst` must then name eight
// rows, not four.
TESK_KERNELS_TARGET void columnGroupWideKernel(const double* const* rows, const double* k, int taps,
                                               double* const* dst, ptrdiff_t twin, ptrdiff_t count,
                                               const double* factor, const double* const* ahead)
{
    constexpr int G = KernelTraits::wideGroup, B = KernelTraits::wideGroupBlock;
    Doubles kv[kGroupTaps];
    for (int u = 0; u < taps; ++u)
        broadcastLanes(kv[u], k[u]);
    if (factor && ahead)
        columnSpanGroup<Doubles, G, B, true, true>(rows, k, kv, taps, dst, twin, count, factor, ahead);
    else if (factor)
        columnSpanGroup<Doubles, G, B, true, false>(rows, k, kv, taps, dst, twin, count, factor, ahead);
    else if (ahead)
        columnSpanGroup<Doubles, G, B, false, true>(rows, k, kv, taps, dst, twin, count, factor, ahead);
    else
        columnSpanGroup<Doubles, G, B, false, false>(rows, k, kv, taps, dst, twin, count, factor, ahead);
}

TESK_KERNELS_TARGET void planeKernel(const double* const* rows, const double* k, int kernelRows,
                                     int kc, double* dst, ptrdiff_t count, const double* factor)
{
    if (factor)
        planeSpan<Doubles, KernelTraits::planeBlock, true>(rows, k, kernelRows, kc, dst, count,
                                                           factor);
    else
        planeSpan<Doubles, KernelTraits::planeBlock, false>(rows, k, kernelRows, kc, dst, count,
                                                            factor);
}

// Takes both lane types of the set, which have equal lane counts, so that the truncations of one
// vector of doubles fill exactly one vector of ints.
TESK_KERNELS_TARGET void rowKeysKernel(const Quantiser* quantisers, int n, qint64 offset,
                                       int width, int* keys)
{
    rowKeysSpan<Doubles, KernelTraits::Ints>(quantisers, n, offset, width, keys);
}

// Four vectors at a time, then one element at a time.
TESK_KERNELS_TARGET void bytesToDoublesKernel(const unsigned char* bytes, double* dst,
                                              ptrdiff_t count)
{
    constexpr int L = sizeof(Doubles) / sizeof(double);
    ptrdiff_t i = 0;
    // Stops while a full round still fits, so nothing past `count` is written. With four lanes a
    // round is 16 elements: for a count of 37 two rounds cover 0 to 31 and the loop below converts
    // 32 to 36. A count of 0 skips both loops.
    for (; i + 4 * L <= count; i += 4 * L)
        for (int b = 0; b < 4; ++b) {
            Doubles x;
            widenBytes(x, bytes + i + L * b);
            storeLanes(dst + i + L * b, x);
        }
    for (; i < count; ++i)
        dst[i] = static_cast<double>(bytes[i]);
}

} // namespace

// Filled by position, so the order must follow VectorKernels. The two column group entries have
// the same type, and swapping them would still compile. A set whose wide group is kGroup rows
// reuses columnGroupKernel, and its wideGroupBlock then has no effect. The `extern` declaration in
// vector_lanes.h gives this const object external linkage; without it the table would be private
// to its source.
const VectorKernels TESK_KERNELS_TABLE = {rowKernel,
                                          rowTwinKernel,
                                          columnKernel,
                                          columnGroupKernel,
                                          KernelTraits::wideGroup == kGroup ? columnGroupKernel
                                                                            : columnGroupWideKernel,
                                          KernelTraits::wideGroup,
                                          planeKernel,
                                          rowKeysKernel,
                                          bytesToDoublesKernel};

} // namespace tesk_detail
