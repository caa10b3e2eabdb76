// Peak resident memory of one computeHistogram of a large grey picture with Lx(2,16)+Ly(2,16),
// against the matrices the pipeline must hold at once (channel, sample, two outputs, one
// temporary block of the smoothing).
//
//     tesk_peak_memory [side]        (default 4096)
//
// The fixed overhead is the resident size just before the call: the process, Qt, the picture and
// the system. The peak is the process's high-water mark after the call.
#include "Picture.h"

#include <libTESK/CSystem.h>
#include <libTESK/CTesk.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// Resident bytes now, from /proc/self/statm (pages).
double residentNow()
{
    std::ifstream statm("/proc/self/statm");
    long long size = 0, resident = 0;
    statm >> size >> resident;
    return double(resident) * 4096.0;
}

double residentPeak()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) * 1024.0;   // kilobytes on Linux
}

constexpr double kMiB = 1024.0 * 1024.0;

} // namespace

int main(int argc, char** argv)
{
    const int side = argc > 1 ? std::atoi(argv[1]) : 4096;
    if (side < 16 || side > 16384) {
        std::fprintf(stderr, "side must lie in 16 .. 16384\n");
        return 2;
    }
    const CImage image = makePicture(side, side, IT_GRAY);
    const CSystem system("Lx(2,16)+Ly(2,16)");
    const double before = residentNow();

    CTesk* histogram = system.computeHistogram(image, 6);
    const double peak = residentPeak();
    const int bins = histogram ? int(histogram->histogram.size()) : -1;
    delete histogram;

    const double matrix = double(side) * side * sizeof(double);
    const double heldAtOnce = 5.0 * matrix;
    const double added = peak - before;
    std::printf("peak resident memory of computeHistogram %dx%d Lx(2,16)+Ly(2,16): %.1f MiB "
                "(%d bins)\n", side, side, peak / kMiB, bins);
    std::printf("  fixed overhead before the call:   %8.1f MiB\n", before / kMiB);
    std::printf("  added by the call:                %8.1f MiB\n", added / kMiB);
    std::printf("  five matrices held at once:       %8.1f MiB (channel, sample, two outputs, "
                "one temporary; %.1f MiB each)\n", heldAtOnce / kMiB, matrix / kMiB);
    std::printf("  added / five matrices:            %8.3f (target <= 1.25)\n", added / heldAtOnce);
    return 0;
}
