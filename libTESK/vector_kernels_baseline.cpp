// The vector kernels for the compiler's default target (SSE2 on x86-64): two lanes a vector.
#include "vector_lanes.h"

namespace tesk_detail {
namespace {

// Blocks of enough independent sums to hide the latency of the additions, within the sixteen
// registers of two lanes. A 16-byte vector straddles two lines only one time in eight: the row
// span reads the first copy of a row alone.
typedef KernelShape<Lanes2, IntLanes2, 6, 6, 2, 6, false> KernelTraits;

} // namespace
} // namespace tesk_detail

#define TESK_KERNELS_TARGET
#define TESK_KERNELS_TABLE baselineKernels
#include "vector_kernels_body.h"
