// The bound on the size of a picture, judged from its header before anything is decoded: the one
// rule of the tool and of the Python package, so that a picture refused by one is refused by the
// other with the same estimate.
//
//     tesk::MemoryBound bound;
//     bound.bytesPerPixel = CSpecification::bytesPerPixel(system);
//     bound.jobs = 4;
//     const qint64 available = tesk::availableMemory();
//     reading.check = tesk::sizeCheck(bound, [available](double) { return available; }, tesk::BoundWording::Tool);
//
// A picture is refused by hand, when it has more than maxMegapixels million pixels, or else by
// memory: when what it takes while it is decoded and computed, pixels x bytesPerPixel plus the
// decoder's own working set (the coefficients a progressive JPEG keeps of the whole picture),
// exceeds the available memory divided by the jobs that compute at once. The decoder's working set
// is added to the computation's though the decoder's is freed before the computation starts: the
// bound then errs on the side of refusing, by at most 6 bytes a pixel.
//
// The available memory is the smaller of the kernel's MemAvailable and what the process's memory
// cgroup still allows (its limit less its usage, the reclaimable page cache counted as free), on
// every level from the process's own cgroup up to the root: in a container the cgroup's limit is
// what kills, while MemAvailable speaks for the whole machine.
#ifndef TESK_TOOL_MEMORY_BOUND_H
#define TESK_TOOL_MEMORY_BOUND_H

#include "pnm_reader.h"

#include <QString>

#include <functional>

namespace tesk {

struct MemoryBound
{
    // The bound by hand, in millions of pixels; 0 for the bound by memory.
    double maxMegapixels = 0.0;
    // The bytes a pixel of the picture takes while it is computed (CSpecification::bytesPerPixel);
    // 0 or below admits every size when there is no bound by hand.
    qint64 bytesPerPixel = 0;
    // The pictures computed at once, each taking its share of the memory. Precondition: >= 1.
    int jobs = 1;
};

// How a refusal names the settings a user can change: the tool's options, or the package's
// arguments.
enum class BoundWording
{
    Tool,      // --max-megapixels, --jobs
    Package    // max_megapixels=, jobs=
};

// The memory a new allocation of this process can get, in bytes, as said above; -1 when neither
// MemAvailable nor a cgroup limit can be read. `root` is the folder the system's files are read
// under ("/proc/meminfo", "/proc/self/cgroup", "/sys/fs/cgroup/..."): empty for the real ones, a
// folder holding copies for testing. cgroup v2 is read at /sys/fs/cgroup, v1 at
// /sys/fs/cgroup/memory, where systems mount them; "max" (v2) or a limit of 2^62 bytes and more
// (v1) means none.
qint64 availableMemory(const QString& root = QString());

// The memory available for a picture that needs `needed` bytes (availableMemory(), or a figure
// read earlier); -1 when unknown, which admits the picture. Asked only when there is no bound
// by hand, once per picture.
using AvailableMemory = std::function<qint64(double needed)>;

// The check of `bound` for a reader. A refusal gives the size, the estimate and the setting that
// changes it, in `wording`.
SizeCheck sizeCheck(const MemoryBound& bound, const AvailableMemory& available, BoundWording wording);

// "31.5 GB" or "280 MB", as the refusals write a number of bytes.
QString byteCount(double bytes);

} // namespace tesk

#endif
