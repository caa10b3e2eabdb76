// The vector kernels for AVX-512: eight lanes a vector. AVX-512F only, not FMA: a fused
// multiply-add would round once where the plain loop rounds twice. The set is named on the
// functions, not given to the whole file, so that no inline function this file shares with the
// rest of the library (Qt's, the standard library's) is compiled for AVX-512 and then chosen by
// the linker for every caller.
#include "vector_lanes.h"

#ifdef TESK_HAVE_AVX512_PATH

namespace tesk_detail {
namespace {

// Blocks of enough independent sums to hide the latency of the additions, within the thirty-two
// registers of eight lanes. A column group of four rows keeps eight sums, four taps and two input
// vectors in registers: measured faster than sixteen sums (or four, or twelve) by a fifth on a
// smoothing, the rows of a block then being read closer together. A wide group of eight rows
// keeps sixteen sums, eight taps and two input vectors: every input row read then serves eight
// outputs, which halves the reading of the tall first pass of a smoothing.
typedef KernelShape<Lanes8, IntLanes8, 8, 12, 2, 12, true, 8, 2> KernelTraits;

} // namespace
} // namespace tesk_detail

#define TESK_KERNELS_TARGET __attribute__((target("avx512f")))
#define TESK_KERNELS_TABLE avx512Kernels
#include "vector_kernels_body.h"

#endif
