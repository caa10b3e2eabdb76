// How the library meets a failed allocation, in one place: the out-of-memory line, the
// preparation of an output matrix, and the recording of a new object in a list that may fail to
// grow. Internal: not installed.
//
//     CMatrix* result = prepareOutput(out, rows, cols);   // null only when no matrix could be had
//     if (!appendOrDelete(filters, filter, filter))       // filter deleted when the list is full
//         reportOutOfMemory();
#ifndef LIBTESK_ALLOCATION_H
#define LIBTESK_ALLOCATION_H

#include <new>

class CMatrix;

namespace tesk_detail __attribute__((visibility("hidden"))) {

// Writes the line "ERROR: Out of memory!" to aout; SC_OUT_OF_MEMORY for an open status scope.
void reportOutOfMemory();

// `out` resized to rows x cols (nothing happens when it has that size already), or a new
// rows x cols matrix when `out` is null. Null only when not even the matrix object could be had
// (which writes the out-of-memory line); otherwise a matrix whose block could not be had is
// left 0 x 0 without storage by CMatrix itself. When `out` is null: the caller owns the returned
// matrix and deletes it.
CMatrix* prepareOutput(CMatrix* out, int rows, int cols);

// Runs `record`, which stores `owned` somewhere and may throw std::bad_alloc while it grows its
// storage; when it throws, `record` must have left that storage as it was, and `owned` is
// deleted so that it does not leak. True when it was recorded. Writes nothing: the caller
// decides whether the failure is reported.
template <typename Owned, typename Record>
bool recordOrDelete(Owned* owned, Record record)
{
    try {
        record();
        return true;
    } catch (const std::bad_alloc&) {
        delete owned;
        return false;
    }
}

// Appends `value` (which holds `owned`) to `list`, or deletes `owned` when the list cannot grow.
template <typename List, typename Value, typename Owned>
bool appendOrDelete(List& list, const Value& value, Owned* owned)
{
    return recordOrDelete(owned, [&] { list.append(value); });
}

} // namespace tesk_detail

#endif
