/*
 * Times nested sections with a shared stack: tic pushes a clock reading, and toc pops the latest
 * one and returns the difference.
 */
#include "CPerformance.h"

#include "global.h"
#include "status_scope.h"

#include <chrono>
#include <cstdint>

QVector<double> CPerformance::ticStack;

double CPerformance::getSecsSinceEpoch()
{
    // One reading of the wall clock, split into whole seconds and microseconds (floored, so the
    // microseconds stay in 0 ... 999999 even before 1970).
    using namespace std::chrono;
    const int64_t micros =
        duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    int64_t seconds = micros / 1000000;
    int64_t fraction = micros % 1000000;
    // Division truncates toward zero, so -1 microsecond gives seconds 0 and fraction -1; this
    // turns them into -1 and 999999.
    if (fraction < 0) {
        fraction += 1000000;
        seconds -= 1;
    }
    return static_cast<double>(seconds) + static_cast<double>(fraction) * 1e-6;
}

void CPerformance::tic()
{
    ticStack.append(getSecsSinceEpoch());
}

double CPerformance::toc(bool print, CStatus* status)
{
    // Must stay alive during the call below, whose refusal it passes to status.
    const tesk_detail::StatusScope scope(status);
    return toc(print);
}

double CPerformance::toc(bool print)
{
    // takeLast requires a non-empty stack.
    if (ticStack.isEmpty()) {
        tesk_detail::Refusal(SC_BAD_STATE) << "ERROR: tic() needs to be called before calling toc()" << Qt::endl;
        return 0.0;
    }
    // Read before the pop and the printing, so neither adds to the measured time.
    const double now = getSecsSinceEpoch();
    const double start = ticStack.takeLast();
    const double elapsed = now - start;
    if (print)
        aout << "Time elapsed since tic(): " << elapsed << Qt::endl;
    return elapsed;
}
