// How the element blocks of matrices are obtained, grown and released, and the bounded reserve of
// recently released large blocks that the calls of a descriptor system reuse. Internal: not
// installed.
//
//     {
//         BlockReuse call;                          // for the length of one CSystem call
//         double* block = obtainBlock(count);       // a kept block of that size, or a fresh one
//         releaseBlock(block, count);               // kept for the next request, or freed
//     }                                             // the reserve trimmed to this call's bound
//
// Every block is a plain heap block that free() and realloc() accept, whether it is fresh or was
// kept, so a caller's own block may sit in a matrix and be released through it.
//
// Large blocks (2 MiB and more) start on a 2 MiB boundary and their whole 2 MiB pages are
// advised for transparent huge pages, so that the system maps them with one fault per 2 MiB
// instead of one per 4 KiB; where it has no such pages the advice changes nothing.
//
// The reserve: while a call is open, a released block of at least kKeptBlockMinimum bytes is
// poisoned for AddressSanitizer and kept instead of freed, and a request of exactly its size takes
// it back (the most recently kept first). The bound is one call's working set: the most bytes of
// such blocks held at once in the call that is open, or in the last call if that was more, until
// the open one ends; then the last call's alone. Past the bound the oldest kept blocks are freed.
// Outside calls nothing is kept or taken. Blocks are kept in a fixed table (no allocation); a
// block that finds it full is freed. The reserve is process-wide, not synchronised (the library
// is used from one thread at a time), emptied by releaseKeptBlocks and at unload.
#ifndef LIBTESK_MATRIX_BLOCKS_H
#define LIBTESK_MATRIX_BLOCKS_H

#include <cstddef>

namespace tesk_detail __attribute__((visibility("hidden"))) {

// Blocks smaller than this are left to the C library, which keeps small freed blocks anyway.
constexpr size_t kKeptBlockMinimum = size_t(128) << 10;

// A block of `count` doubles (count > 0), uninitialised, or null when it cannot be had. The
// caller releases it with releaseBlock (or free).
double* obtainBlock(size_t count);
// `block` (of oldCount doubles, or null) grown or shrunk to newCount > 0 doubles, its leading
// elements kept; null, with `block` untouched, when that cannot be had.
double* resizeBlock(double* block, size_t oldCount, size_t newCount);
// Releases a block of `count` doubles (null: nothing happens).
void releaseBlock(double* block, size_t count);

// Opens a call for as long as it lives; calls may nest, and only the outermost one counts.
class BlockReuse
{
public:
    BlockReuse();
    ~BlockReuse();
    BlockReuse(const BlockReuse&) = delete;
    BlockReuse& operator=(const BlockReuse&) = delete;
};

// Bytes of the blocks kept now.
size_t keptBlockBytes();
// Frees every kept block.
void releaseKeptBlocks();

} // namespace tesk_detail

#endif
