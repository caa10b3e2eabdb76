#include "CStatus.h"

const char* CStatus::codeName(StatusCode code)
{
    // Indexed by code; the names are part of the interface and never change.
    static const char* const names[codeCount] = {
        "ok",           "out_of_memory",      "bad_size",       "no_interior",      "too_many_bins",
        "too_few_bins", "unsupported_type",   "bad_specification", "bad_argument", "mismatched_outputs",
        "missing_output", "filter_not_found", "no_finite_value", "bad_state",
    };
    const int index = static_cast<int>(code);
    return index >= 0 && index < codeCount ? names[index] : "unknown";
}
