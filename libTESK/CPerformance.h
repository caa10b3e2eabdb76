// A nested wall-clock stopwatch.
//
//     CPerformance::tic();
//     CTesk* histogram = system.computeHistogram(image, 6);
//     CPerformance::toc(true);   // prints "Time elapsed since tic(): 0.0123" on aout
//
// Each toc closes the most recent open tic, so pairs nest. The clock is the wall clock (seconds
// since 1970 with microseconds), not a monotonic one: a clock change between tic and toc shows in
// the result, which can then be negative. The stack is process-wide and unsynchronised: call tic
// and toc from one thread at a time.
#ifndef LIBTESK_CPERFORMANCE_H
#define LIBTESK_CPERFORMANCE_H

#include <QVector>

class CStatus;

class CPerformance
{
public:
    static QVector<double> ticStack;   // start times in seconds since the epoch, latest last

    // Seconds since 1970-01-01 00:00:00 UTC, with microseconds.
    static double getSecsSinceEpoch();
    static void tic();
    // Seconds since the latest open tic, which it closes. When `print` is true, writes the line
    // "Time elapsed since tic(): " and the value in aout's current real-number format (by default
    // six significant digits), no unit. Without an open tic writes "ERROR: tic() needs to be
    // called before calling toc()" and returns 0.0, whatever `print` says.
    static double toc(bool print = true);
    // The same; `status` (may be null) gets SC_BAD_STATE without an open tic (CStatus.h). `print`
    // has no default here: a lone toc(&status) would convert the pointer to bool and call the
    // overload above. No toc(CStatus*) is offered, as it would make toc(0) ambiguous.
    static double toc(bool print, CStatus* status);
};

#endif
