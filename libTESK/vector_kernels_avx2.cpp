// The vector kernels for AVX2: four lanes a vector. AVX2 only, not FMA: a fused multiply-add
// would round once where the plain loop rounds twice.
#include "vector_lanes.h"

#ifdef TESK_HAVE_AVX2_PATH

namespace tesk_detail {
namespace {

// Blocks of enough independent sums to hide the latency of the additions, within the sixteen
// registers of four lanes.
typedef KernelShape<Lanes4, IntLanes4, 8, 8, 2, 6, true> KernelTraits;

} // namespace
} // namespace tesk_detail

#define TESK_KERNELS_TARGET __attribute__((target("avx2")))
#define TESK_KERNELS_TABLE avx2Kernels
#include "vector_kernels_body.h"

#endif
