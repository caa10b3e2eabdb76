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

VectorPath forcedPath = VP_AUTO;

} // namespace

VectorPath bestVectorPath()
{
    static const VectorPath best = processorHasAvx2() ? VP_AVX2 : VP_BASELINE;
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
        if (bestVectorPath() != VP_AVX2)
            return false;
        forcedPath = path;
        return true;
    }
    return false;
}

const VectorKernels& vectorKernels()
{
#ifdef TESK_HAVE_AVX2_PATH
    if (currentVectorPath() == VP_AVX2)
        return avx2Kernels;
#endif
    return baselineKernels;
}

} // namespace tesk_detail
