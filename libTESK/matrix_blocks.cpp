#include "matrix_blocks.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESK_BLOCKS_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TESK_BLOCKS_ASAN 1
#endif
#ifdef TESK_BLOCKS_ASAN
#include <sanitizer/asan_interface.h>
#define TESK_POISON(block, bytes) ASAN_POISON_MEMORY_REGION(block, bytes)
#define TESK_UNPOISON(block, bytes) ASAN_UNPOISON_MEMORY_REGION(block, bytes)
#else
#define TESK_POISON(block, bytes) ((void)(block), (void)(bytes))
#define TESK_UNPOISON(block, bytes) ((void)(block), (void)(bytes))
#endif

namespace tesk_detail {
namespace {

constexpr size_t kHugePage = size_t(2) << 20;

void adviseHugePages(void* block, size_t bytes)
{
    const uintptr_t start = reinterpret_cast<uintptr_t>(block);
    const uintptr_t first = (start + kHugePage - 1) / kHugePage * kHugePage;
    const uintptr_t last = (start + bytes) / kHugePage * kHugePage;
    // Advice only: a system without such pages refuses it, and the block works as it is.
    if (last > first)
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void* freshBlock(size_t bytes)
{
    if (bytes < kHugePage)
        return std::malloc(bytes);
    void* block = nullptr;
    if (posix_memalign(&block, kHugePage, bytes) != 0)
        return nullptr;
    adviseHugePages(block, bytes);
    return block;
}

bool keepable(size_t bytes)
{
    return bytes >= kKeptBlockMinimum;
}

// Constant-initialised, so that it exists before any other object of the library is built and
// is emptied when the library is unloaded.
class Reserve
{
public:
    constexpr Reserve() = default;
    ~Reserve() { releaseAll(); }
    Reserve(const Reserve&) = delete;
    Reserve& operator=(const Reserve&) = delete;

    bool open() const { return depth > 0; }

    void enter()
    {
        if (depth++ == 0) {
            held = 0;
            peak = 0;
        }
    }

    void leave()
    {
        if (--depth > 0)
            return;
        bound = peak;
        trimTo(bound);
    }

    // The open call holds one more block of this size, or one less.
    void gained(size_t bytes)
    {
        held += bytes;
        if (held > peak)
            peak = held;
    }
    void lost(size_t bytes) { held = held > bytes ? held - bytes : 0; }

    // A kept block of exactly this size, or null; either way the call now holds one more.
    void* take(size_t bytes)
    {
        gained(bytes);
        for (int i = count - 1; i >= 0; --i) {
            if (entries[i].bytes != bytes)
                continue;
            void* block = entries[i].block;
            removeAt(i);
            TESK_UNPOISON(block, bytes);
            return block;
        }
        return nullptr;
    }

    // Keeps the block when it fits the bound (freeing older ones if need be), else frees it.
    void give(void* block, size_t bytes)
    {
        lost(bytes);
        const size_t limit = bound > peak ? bound : peak;
        // The fields of a matrix are public: a block is kept for the size it really has room
        // for, never for a larger size that a changed `rows` or `cols` claims.
        if (bytes > limit || count == kCapacity || malloc_usable_size(block) < bytes) {
            std::free(block);
            return;
        }
        TESK_POISON(block, bytes);
        entries[count++] = Entry{block, bytes};
        kept += bytes;
        trimTo(limit);
    }

    size_t keptBytes() const { return kept; }

    void releaseAll() { trimTo(0); }

private:
    struct Entry
    {
        void* block;
        size_t bytes;
    };
    static constexpr int kCapacity = 64;

    Entry entries[kCapacity] = {};   // oldest first
    int count = 0;
    size_t kept = 0;    // bytes in entries
    size_t bound = 0;   // the last call's working set
    size_t held = 0;    // bytes of keepable blocks the open call holds now
    size_t peak = 0;    // the most it has held at once
    int depth = 0;

    void removeAt(int i)
    {
        kept -= entries[i].bytes;
        for (int j = i + 1; j < count; ++j)
            entries[j - 1] = entries[j];
        // No copy of a block's address may stay behind: LeakSanitizer would take it for a
        // reference and miss a caller's leak of that block.
        entries[--count] = Entry{};
    }

    void trimTo(size_t limit)
    {
        while (kept > limit) {
            void* block = entries[0].block;
            TESK_UNPOISON(block, entries[0].bytes);
            removeAt(0);
            std::free(block);
        }
    }
};

Reserve reserve;

} // namespace

double* obtainBlock(size_t count)
{
    const size_t bytes = count * sizeof(double);
    if (reserve.open() && keepable(bytes))
        if (void* block = reserve.take(bytes))
            return static_cast<double*>(block);
    return static_cast<double*>(freshBlock(bytes));
}

double* resizeBlock(double* block, size_t oldCount, size_t newCount)
{
    if (!block)
        return obtainBlock(newCount);
    const size_t oldBytes = oldCount * sizeof(double), newBytes = newCount * sizeof(double);
    void* resized = std::realloc(block, newBytes);
    if (!resized)
        return nullptr;
    if (newBytes >= kHugePage)
        adviseHugePages(resized, newBytes);
    if (reserve.open()) {
        if (keepable(oldBytes))
            reserve.lost(oldBytes);
        if (keepable(newBytes))
            reserve.gained(newBytes);
    }
    return static_cast<double*>(resized);
}

void releaseBlock(double* block, size_t count)
{
    if (!block)
        return;
    const size_t bytes = count * sizeof(double);
    if (reserve.open() && keepable(bytes))
        reserve.give(block, bytes);
    else
        std::free(block);
}

BlockReuse::BlockReuse()
{
    reserve.enter();
}

BlockReuse::~BlockReuse()
{
    reserve.leave();
}

size_t keptBlockBytes()
{
    return reserve.keptBytes();
}

void releaseKeptBlocks()
{
    reserve.releaseAll();
}

} // namespace tesk_detail
