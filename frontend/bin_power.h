#ifndef TESK_TOOL_BIN_POWER_H
#define TESK_TOOL_BIN_POWER_H

#include <cmath>

namespace tesk {

// A bin value raised to the power of a treatment, as the tool and the Python package raise it:
// sqrt is correctly rounded, so the usual 0.5 gives the same bits as any other program's square
// root.
inline double raised(double value, double power)
{
    return power == 0.5 ? std::sqrt(value) : std::pow(value, power);
}

} // namespace tesk

#endif
