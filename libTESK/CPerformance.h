// A nested wall-clock stopwatch.
//
//     CPerformance::tic();
//     CTesk* histogram = system.computeHistogram(image, 6);
//     CPerformance::toc(true);   // prints "Time elapsed since tic(): 0.0123" on aout
//
// Each toc closes the most recent open tic. The stack is process-wide and unsynchronised.
#ifndef LIBTESK_CPERFORMANCE_H
#define LIBTESK_CPERFORMANCE_H

#include <QVector>

class CPerformance
{
public:
    static QVector<double> ticStack;   // start times in seconds since the epoch, latest last

    // Seconds since 1970-01-01 00:00:00 UTC, with microseconds.
    static double getSecsSinceEpoch();
    static void tic();
    // Seconds since the latest open tic, printed on aout when `print` is true. Without an open
    // tic writes "ERROR: tic() needs to be called before calling toc()" and returns 0.0.
    static double toc(bool print = true);
};

#endif
