// What became of a request to the library: done, or refused and why, as a value a caller tests
// without reading text.
//
//     CStatus status;
//     CTesk* histogram = system.computeHistogram(image, 6, &status);   // the caller deletes it
//     if (!status.isOk())
//         showRefusal(CStatus::codeName(status.code), status.message);   // "no_interior", ...
//
// Every operation that can refuse has an overload that takes a CStatus* as its last parameter,
// beside the overload without it, which stays as it was (the same exported symbols, so programs
// built before keep running; no class changed its layout). A null pointer is the same as calling
// the overload without it. The call sets the status and nothing else does: the library keeps no
// status between calls, in a system or anywhere else, so a refused call followed by a good one
// gives SC_OK.
//
// The status is an addition to the lines on aout, which are written exactly as without it, in
// the same number and order, and the results are the same bit for bit. It reports the first line
// beginning "ERROR: " that the call wrote (the cause; later lines are its consequences), exhausted
// memory excepted (below): SC_OK with an empty message when the call wrote none, otherwise that
// line's code and its text after "ERROR: " without the end of line. Numbers in the text are
// formatted as aout formats them (base, notation, precision, locale); aout's field width and
// padding are not applied, so with a field width set the line holds padding the message does not.
// A call that writes no line has SC_OK even when its result is empty (a border that leaves no
// interior gives an empty histogram without a line, as ever). One call reports a refusal that
// writes no line: CSpecification::createSystem for an invalid specification
// (SC_BAD_SPECIFICATION, with error() as the message).
//
// Memory exhaustion keeps its one line, "ERROR: Out of memory!", and gives SC_OUT_OF_MEMORY with
// the message "Out of memory!", also when another refusal came first: memory is a condition of
// the run rather than of the request, and a caller that may retry must learn of it.
//
// File loads keep their own negative result codes (CImage::loadFromFile, saveToFile, CMatrix's
// MAT files): they write no line for the faults of a file, and their codes already say which.
//
// A plain value: copyable, owns nothing but its message. Not thread-safe, like the library.
#ifndef LIBTESK_CSTATUS_H
#define LIBTESK_CSTATUS_H

#include <QString>

// Why a call was refused. The values are stable: new codes are only appended.
enum StatusCode : int
{
    SC_OK = 0,                  // done; no line on aout
    SC_OUT_OF_MEMORY = 1,       // memory could not be had
    SC_BAD_SIZE = 2,            // a matrix or image size that holds no block
    SC_NO_INTERIOR = 3,         // the border leaves no pixel inside
    SC_TOO_MANY_BINS = 4,       // the joint bins pass 2^31 - 1
    SC_TOO_FEW_BINS = 5,        // a descriptor without a bin
    SC_UNSUPPORTED_TYPE = 6,    // an image type or channel the operation does not handle
    SC_BAD_SPECIFICATION = 7,   // an unknown descriptor, kernels beyond the bound, a refused text
    SC_BAD_ARGUMENT = 8,        // an argument outside what the operation takes
    SC_MISMATCHED_OUTPUTS = 9,  // outputs that do not match the descriptors or one another
    SC_MISSING_OUTPUT = 10,     // a null output, or one claiming elements without a block
    SC_FILTER_NOT_FOUND = 11,   // a filter key that was never registered
    SC_NO_FINITE_VALUE = 12,    // nothing finite to fit a range to
    SC_BAD_STATE = 13           // an object that was refused when it was made, a toc without tic
};

class CStatus
{
public:
    StatusCode code = SC_OK;
    QString message;   // the refusal's text as aout's line gives it, without "ERROR: "; empty when SC_OK

    bool isOk() const { return code == SC_OK; }

    // The number of codes: every value from 0 to codeCount - 1 is a code.
    static constexpr int codeCount = 14;
    // A stable lower-case name for each code, for front ends that map codes to their own errors:
    // "ok", "out_of_memory", "bad_size", "no_interior", "too_many_bins", "too_few_bins",
    // "unsupported_type", "bad_specification", "bad_argument", "mismatched_outputs",
    // "missing_output", "filter_not_found", "no_finite_value", "bad_state"; "unknown" for a value
    // that is none of the codes. The text is static; the caller does not free it.
    static const char* codeName(StatusCode code);
};

#endif
