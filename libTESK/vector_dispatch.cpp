// The choice of the vector kernels' instruction set, for the whole process.
#include "vector_lanes.h"

namespace tesk_detail {
namespace {

bool processorHasAvx2()
{
#ifdef TESK_HAVE_AVX2_PATH
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

// The AVX-512 kernels are compiled for AVX-512F, which the compiler takes to include AVX2. The
// check also covers the system: the processor reports AVX-512F only where the system saves the
// 512-bit registers.
bool processorHasAvx512()
{
#ifdef TESK_HAVE_AVX512_PATH
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && processorHasAvx2();
#else
    return false;
#endif
}

VectorPath forcedPath = VP_AUTO;

} // namespace

VectorPath bestVectorPath()
{
    static const VectorPath best = processorHasAvx512() ? VP_AVX512
                                   : processorHasAvx2() ? VP_AVX2
                                                        : VP_BASELINE;
    return best;
}

VectorPath currentVectorPath()
{
    return forcedPath == VP_AUTO ? bestVectorPath() : forcedPath;
}

bool forceVectorPath(VectorPath path)
{
    switch (path) {
    case VP_AUTO:
    case VP_BASELINE:
        forcedPath = path;
        return true;
    case VP_AVX2:
        if (bestVectorPath() == VP_BASELINE)
            return false;
        forcedPath = path;
        return true;
    case VP_AVX512:
        if (bestVectorPath() != VP_AVX512)
            return false;
        forcedPath = path;
        return true;
    }
    return false;
}

const VectorKernels& vectorKernels()
{
    switch (currentVectorPath()) {
#ifdef TESK_HAVE_AVX512_PATH
    case VP_AVX512:
        return avx512Kernels;
#endif
#ifdef TESK_HAVE_AVX2_PATH
    case VP_AVX2:
        return avx2Kernels;
#endif
    default:
        return baselineKernels;
    }
}

} // namespace tesk_detail
