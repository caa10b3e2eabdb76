#include "correlation.h"

#include "CMatrix.h"
#include "vector_lanes.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2_MATH__)
#include <xmmintrin.h>
#endif

namespace tesk_detail {
namespace {

// ---------------------------------------------------------------------------------------------
// Borders
//
// Positions outside the input contribute nothing. Where a kernel is finite, the borders of a
// row pass read a short zero-padded copy of the row instead: a finite tap times a padding zero
// is a zero, and adding a zero never changes a sum that started at +0.0 (such a sum is never
// -0.0). A kernel with an infinite or NaN tap keeps the clipped windows of the plain loop there,
// and so does every kernel when the caller has changed the floating-point environment (see
// paddingIsExact).

// Whether adding a zero product leaves every sum exactly as it was, so that borders may read zero
// padding. That holds only in the default floating-point environment. Rounding downward,
// +0.0 + -0.0 is -0.0 (a padding zero times a negative tap turns a +0.0 sum into -0.0);
// flushing subnormal results to zero lets a sum become -0.0 (-0.5 * DBL_MIN flushes to it), and
// -0.0 + 0.0 is +0.0; treating subnormal operands as zero makes a subnormal sum plus 0.0 a zero.
// The SSE control register governs the arithmetic of both paths on x86.
bool paddingIsExact()
{
    if (std::fegetround() != FE_TONEAREST)
        return false;
#if defined(__SSE2_MATH__)
    // Rounding control (bits 13 and 14), flush to zero (15), denormals are zero (6).
    if ((_mm_getcsr() & 0xE040u) != 0)
        return false;
#endif
    return true;
}

bool allFinite(const CMatrix& k)
{
    const size_t count = size_t(k.rows) * size_t(k.cols);
    for (size_t i = 0; i < count; ++i)
        if (!std::isfinite(k.data[i]))
            return false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Passes

// One output row of the correlation of a matrix of n columns with the kernel rows k
// (kernelRows x kc, anchor column cx): rows[t] is the input row that kernel row t meets.
struct RowPass
{
    const VectorKernels& kernels;
    const double* k;
    int kernelRows;
    int kc;
    int cx;
    ptrdiff_t n;
    bool padding;    // borders may read zero padding: finite taps, default arithmetic
    double* edge;    // 2 * kc doubles of scratch for the padded borders of a one-row kernel
    const double* factor;   // multiplies every finished sum when not null

    // The element at column j by the clipped window, as the plain loop forms it.
    double clipped(const double* const* rows, ptrdiff_t j) const
    {
        const ptrdiff_t c0 = std::max<ptrdiff_t>(0, j - cx);
        const ptrdiff_t c1 = std::min<ptrdiff_t>(j + kc - cx - 1, n - 1);
        double sum = 0.0;
        for (int t = 0; t < kernelRows; ++t) {
            const double* kt = k + static_cast<ptrdiff_t>(t) * kc + (c0 - j + cx);
            const double* a = rows[t] + c0;
            for (ptrdiff_t c = 0; c <= c1 - c0; ++c)
                sum += kt[c] * a[c];
        }
        return sum;
    }

    void clippedRange(const double* const* rows, ptrdiff_t from, ptrdiff_t to, double* dst) const
    {
        for (ptrdiff_t j = from; j < to; ++j)
            dst[j] = factor ? clipped(rows, j) * *factor : clipped(rows, j);
    }

    void run(const double* const* rows, double* dst) const
    {
        if (kc == 1) {
            kernels.column(rows, k, kernelRows, dst, n, factor);
            return;
        }
        if (kc > n) {
            // Most taps lie outside every window: the clipped windows are the cheaper form.
            clippedRange(rows, 0, n, dst);
            return;
        }
        // Output columns [cx, inner) read only columns inside the input.
        const ptrdiff_t inner = n - (kc - cx - 1);
        if (kernelRows > 1) {
            kernels.plane(rows, k, kernelRows, kc, dst + cx, inner - cx, factor);
            clippedRange(rows, 0, cx, dst);
            clippedRange(rows, inner, n, dst);
            return;
        }
        const double* row = rows[0];
        kernels.row(row, k, kc, dst + cx, inner - cx, factor);
        if (!padding || !edge) {
            clippedRange(rows, 0, cx, dst);
            clippedRange(rows, inner, n, dst);
            return;
        }
        // Left border: positions -cx .. kc - 2 (all below n, since kc <= n).
        const ptrdiff_t leftLength = cx + kc - 1;
        for (ptrdiff_t p = 0; p < leftLength; ++p)
            edge[p] = p < cx ? 0.0 : row[p - cx];
        kernels.row(edge, k, kc, dst, cx, factor);
        // Right border: positions inner - cx .. n + (kc - cx - 1) - 1 (all at or above 0).
        const ptrdiff_t right = n - inner;
        const ptrdiff_t first = inner - cx;
        for (ptrdiff_t q = 0; q < right + kc - 1; ++q)
            edge[q] = first + q < n ? row[first + q] : 0.0;
        kernels.row(edge, k, kc, dst + inner, right, factor);
    }
};


// The kernel rows that meet output row i of an m-row input: first row and count.
struct KernelRows
{
    ptrdiff_t first;
    int count;
};

KernelRows kernelRowsFor(ptrdiff_t i, ptrdiff_t m, ptrdiff_t kr)
{
    const ptrdiff_t cy = (kr - 1) / 2;
    const ptrdiff_t u0 = std::max<ptrdiff_t>(0, cy - i);
    const ptrdiff_t u1 = std::min<ptrdiff_t>(kr - 1, m - 1 - i + cy);
    return KernelRows{u0, static_cast<int>(u1 - u0 + 1)};
}

// Element (i, j) of the correlation of a with k by the clipped window, as the plain loop forms it;
// a's rows lie `stride` doubles apart.
double plainElement(const CMatrix& a, const CMatrix& k, ptrdiff_t i, ptrdiff_t j, ptrdiff_t stride)
{
    const ptrdiff_t m = a.rows, n = a.cols, kr = k.rows, kc = k.cols;
    const ptrdiff_t cy = (kr - 1) / 2, cx = (kc - 1) / 2;
    const ptrdiff_t r0 = std::max<ptrdiff_t>(0, i - cy);
    const ptrdiff_t r1 = std::min<ptrdiff_t>(i + kr - cy - 1, m - 1);
    const ptrdiff_t c0 = std::max<ptrdiff_t>(0, j - cx);
    const ptrdiff_t c1 = std::min<ptrdiff_t>(j + kc - cx - 1, n - 1);
    double sum = 0.0;
    for (ptrdiff_t r = r0; r <= r1; ++r) {
        const double* krow = k.data + (r - i + cy) * kc + (c0 - j + cx);
        const double* arow = a.data + r * stride + c0;
        for (ptrdiff_t c = 0; c <= c1 - c0; ++c)
            sum += krow[c] * arow[c];
    }
    return sum;
}

// The plain correlation, element by element with clipped windows: the form every other path
// reproduces, used when the scratch of a faster path cannot be had. Rows [from, to), the first
// at dst.
void correlatePlain(const CMatrix& a, const CMatrix& k, ptrdiff_t from, ptrdiff_t to, double* dst,
                    ptrdiff_t stride)
{
    const ptrdiff_t n = a.cols;
    for (ptrdiff_t i = from; i < to; ++i)
        for (ptrdiff_t j = 0; j < n; ++j)
            dst[(i - from) * n + j] = plainElement(a, k, i, j, stride);
}

// The correlation of a with `first`, then of that with `second`, element by element, each value
// of the first result formed again wherever the second pass reads it: slow, but it needs no
// memory at all, so the two passes still give their result when not even a few rows of scratch
// can be had.
void correlateTwicePlain(const CMatrix& a, const CMatrix& first, const CMatrix& second,
                         ptrdiff_t from, ptrdiff_t to, double* dst, ptrdiff_t stride)
{
    const ptrdiff_t m = a.rows, n = a.cols, kr = second.rows, kc = second.cols;
    const ptrdiff_t cy = (kr - 1) / 2, cx = (kc - 1) / 2;
    for (ptrdiff_t i = from; i < to; ++i) {
        const ptrdiff_t r0 = std::max<ptrdiff_t>(0, i - cy);
        const ptrdiff_t r1 = std::min<ptrdiff_t>(i + kr - cy - 1, m - 1);
        for (ptrdiff_t j = 0; j < n; ++j) {
            const ptrdiff_t c0 = std::max<ptrdiff_t>(0, j - cx);
            const ptrdiff_t c1 = std::min<ptrdiff_t>(j + kc - cx - 1, n - 1);
            double sum = 0.0;
            for (ptrdiff_t r = r0; r <= r1; ++r) {
                const double* krow = second.data + (r - i + cy) * kc + (c0 - j + cx);
                for (ptrdiff_t c = 0; c <= c1 - c0; ++c)
                    sum += krow[c] * plainElement(a, first, r, c0 + c, stride);
            }
            dst[(i - from) * n + j] = sum;
        }
    }
}

// Rows of the result just formed, multiplied by the factor while they are still in the cache: the
// product of each finished sum, as a pass over the whole result afterwards would form it.
void scaleFormed(double* rows, ptrdiff_t count, const double* factor)
{
    if (!factor)
        return;
    const double f = *factor;
    for (ptrdiff_t e = 0; e < count; ++e)
        rows[e] *= f;
}

// The uses of a caller's CorrelationScratch.
enum ScratchSlot
{
    kFirstRows,
    kEdge,
    kSourceRing,
    kSecondRows,
    kTwiceRing
};

// One block of a pass: taken from the caller's scratch when there is one (and left there), else
// obtained here and released with the object.
class Buffer
{
public:
    Buffer(CorrelationScratch* keep, int slot, size_t bytes)
        : block(keep ? keep->get(slot, bytes) : std::malloc(bytes)), owned(!keep)
    {
    }
    ~Buffer()
    {
        if (owned)
            std::free(block);
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    void* const block;

private:
    const bool owned;
};

// Scratch of one correlation: the row pointers of one output row and the border copy.
struct Scratch
{
    Buffer rowBlock;
    Buffer edgeBlock;
    const double** rows;
    double* edge;

    Scratch(ptrdiff_t rowCount, ptrdiff_t edgeLength, CorrelationScratch* keep, int rowSlot)
        : rowBlock(keep, rowSlot, sizeof(double*) * size_t(rowCount)),
          edgeBlock(edgeLength > 0 ? keep : nullptr, kEdge, edgeLength > 0 ? sizeof(double) * size_t(edgeLength) : 0),
          rows(static_cast<const double**>(rowBlock.block)),
          edge(edgeLength > 0 ? static_cast<double*>(edgeBlock.block) : nullptr)
    {
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    bool ok(ptrdiff_t edgeLength) const { return rows && (edgeLength == 0 || edge); }
};

// The border copy a one-row kernel needs (none for the other shapes).
ptrdiff_t edgeLengthFor(const CMatrix& k, ptrdiff_t n)
{
    return (k.rows == 1 && k.cols > 1 && k.cols <= n) ? 2 * ptrdiff_t(k.cols) : 0;
}

RowPass rowPassFor(const CMatrix& k, ptrdiff_t n, double* edge, const double* factor)
{
    return RowPass{vectorKernels(), k.data, k.rows, k.cols, (k.cols - 1) / 2, n,
                   allFinite(k) && paddingIsExact(), edge, factor};
}

// The same, rounded to whole 64-byte lines.
ptrdiff_t spreadLineStride(ptrdiff_t minimum)
{
    ptrdiff_t stride = spreadStride((minimum + 7) / 8 * 8);
    while (stride % 8 != 0)
        stride = spreadStride(stride + 1);
    return stride;
}

// Whether more than four of a window's rows, n doubles apart, start in one of the 64 sets of
// 64-byte lines (or its neighbour) that a 4 KiB way holds. A window no larger than the ways of a
// set cannot crowd it.
bool crowded(ptrdiff_t n, ptrdiff_t window)
{
    if (window <= 8)
        return false;
    int count[64] = {};
    for (ptrdiff_t r = 0; r < std::min<ptrdiff_t>(window, 64); ++r) {
        const ptrdiff_t set = (r * n * 8 / 64) % 64;
        if (++count[set] > 4 || ++count[(set + 1) % 64] > 4)
            return true;
    }
    return false;
}

// The input rows of a pass (`stride` doubles apart), read in increasing order through a window of
// `window` rows. When
// the rows of the window would fall into the same few sets of the first-level cache (row lengths
// near a multiple of 4 KiB, such as 1024 doubles), each row is first copied into a small ring
// with a row length that spreads them; otherwise, or when the caller's passes fetch their rows
// ahead (`inPlace`), the rows are read where they are.
class RowSource
{
public:
    RowSource(const CMatrix& a, ptrdiff_t window, CorrelationScratch* keep, ptrdiff_t apart,
              bool inPlace = false)
        : base(a.data), n(a.cols), apart(apart), keep(keep)
    {
        if (inPlace || !crowded(apart, window))
            return;
        stride = spreadStride(n);
        slots = window + 1;
        if (slots > PTRDIFF_MAX / ptrdiff_t(sizeof(double)) / stride)
            return;
        // Without the ring the rows are read in place: slower, not wrong.
        const size_t bytes = sizeof(double) * size_t(slots * stride);
        ring = static_cast<double*>(keep ? keep->get(kSourceRing, bytes) : std::malloc(bytes));
    }
    ~RowSource()
    {
        if (!keep)
            std::free(ring);
    }
    RowSource(const RowSource&) = delete;
    RowSource& operator=(const RowSource&) = delete;

    // Where input row r lies in the input itself (0 <= r < rows), ring or not.
    const double* origin(ptrdiff_t r) const { return base + r * apart; }

    // Row r; rows below r - window + 1 may no longer be asked for.
    const double* row(ptrdiff_t r)
    {
        if (!ring)
            return base + r * apart;
        // A pass over a range of rows starts further down: the rows above its window are never read.
        copied = std::max(copied, r - slots + 1);
        for (; copied <= r; ++copied)
            std::memcpy(ring + (copied % slots) * stride, base + copied * apart, sizeof(double) * size_t(n));
        return ring + (r % slots) * stride;
    }

private:
    const double* base;
    ptrdiff_t n;
    ptrdiff_t apart;
    CorrelationScratch* keep;
    double* ring = nullptr;
    ptrdiff_t slots = 0;
    ptrdiff_t stride = 0;
    ptrdiff_t copied = 0;
};

// Whether output rows i .. i + group - 1 of a column kernel over m input rows all see the whole
// kernel, so that they can be formed together (a group takes group - 1 to kGroupTaps taps), and
// all lie before row `to`.
bool groupable(const CMatrix& k, ptrdiff_t i, ptrdiff_t m, ptrdiff_t to, int group = kGroup)
{
    const ptrdiff_t kr = k.rows, cy = (kr - 1) / 2;
    return k.cols == 1 && kr >= group - 1 && kr <= kGroupTaps && i - cy >= 0 && i + (group - 1) + (kr - cy - 1) <= m - 1
           && i + group <= to;
}

// `group` rows (kGroup, or the path's wide group) formed at once by the column kernel `k` (see
// groupable), the first at row `top`: the rows it reads gathered into `rows` through input(r),
// output row top + q written to output(q), and also `twin` doubles further on when `twin` is not
// 0; each sum times *factor when factor is not null. With an `origin` (the input of m rows), the
// `group` input rows that follow the window, which the next group reads, are fetched into the
// cache meanwhile, when there are that many.
template <typename Input, typename Output>
void formGroup(const VectorKernels& kernels, const double** rows, const CMatrix& k, ptrdiff_t top,
               Input input, Output output, ptrdiff_t twin, ptrdiff_t n, const double* factor,
               int group = kGroup, const RowSource* origin = nullptr, ptrdiff_t m = 0)
{
    const ptrdiff_t kr = k.rows, cy = (kr - 1) / 2;
    for (ptrdiff_t t = 0; t < kr + group - 1; ++t)
        rows[t] = input(top - cy + t);
    double* out[kMaxGroup];
    for (int q = 0; q < group; ++q)
        out[q] = output(q);
    const double* next[kMaxGroup];
    const ptrdiff_t after = top - cy + kr + group - 1;
    const bool fetch = origin && after + group <= m;
    for (int q = 0; fetch && q < group; ++q)
        next[q] = origin->origin(after + q);
    if (group == kGroup)
        kernels.columnGroup(rows, k.data, k.rows, out, twin, n, factor, fetch ? next : nullptr);
    else
        kernels.columnGroupWide(rows, k.data, k.rows, out, twin, n, factor, fetch ? next : nullptr);
}

// Rows [from, to) of the correlation of a with `first`, then of that with `second`, into `dst`
// ((to - from) x n, distinct from all three). The first result is formed row by row (a wide
// group or kGroup at a time for a column kernel) into a ring of a few rows more than `second`
// has (at most m), each row padded with zeros at both ends when `second` may read padding, and
// every output row (kGroup at a time for a column kernel) is formed as soon as the rows it reads
// are there. False, with nothing written, when
// the ring cannot be had.
bool correlateTwice(const CMatrix& a, const CMatrix& first, const CMatrix& second, ptrdiff_t from,
                    ptrdiff_t to, double* dst, const double* factor, CorrelationScratch* keep,
                    ptrdiff_t apart)
{
    const ptrdiff_t m = a.rows, n = a.cols;
    const ptrdiff_t kr1 = first.rows, kr2 = second.rows, kc2 = second.cols;
    // The first pass forms its rows in the path's wide groups where it is a column tall enough
    // for them; otherwise the ring keeps no rows for them.
    const VectorKernels& kernels = vectorKernels();
    const int wide = first.cols == 1 && first.rows >= kernels.wideGroup - 1 && first.rows <= kGroupTaps
                         ? kernels.wideGroup
                         : kGroup;
    // The rows a group of outputs reads, and the rows a group of the first pass forms ahead.
    const ptrdiff_t ringRows = std::min(kr2 + (kGroup - 1) + (wide - 1), m);
    const bool padded = allFinite(second) && kc2 <= n && paddingIsExact();
    const ptrdiff_t left = padded ? (kc2 - 1) / 2 : 0;
    const ptrdiff_t rowLength = padded ? n + kc2 - 1 : n;   // doubles of a ring row that are read
    // A row pass reads its row through a twin copy half a line further on (see rowSpanTwin).
    const bool twin = padded && kr2 == 1 && kc2 > 1;
    const ptrdiff_t twinOffset = (rowLength + 7) / 8 * 8 + 4;
    if (rowLength > PTRDIFF_MAX / 16 - 16)
        return false;
    // Every ring row starts a 64-byte line.
    const ptrdiff_t width = spreadLineStride(twin ? twinOffset + rowLength : rowLength);
    if (ringRows > PTRDIFF_MAX / ptrdiff_t(sizeof(double)) / width - 8)
        return false;

    const ptrdiff_t edge1 = edgeLengthFor(first, n);
    Scratch scratch1(std::min(kr1 + wide - 1, m), edge1, keep, kFirstRows);
    // The second pass needs no border copy: it reads the padded ring rows, or, when it may not
    // read padding (or is wider than the rows), the clipped windows.
    Scratch scratch2(ringRows, 0, keep, kSecondRows);
    const Buffer ringBlock(keep, kTwiceRing, sizeof(double) * size_t(ringRows * width + 8));
    double* block = static_cast<double*>(ringBlock.block);
    if (!block || !scratch1.ok(edge1) || !scratch2.ok(0))
        return false;
    double* const ring = block + (8 - reinterpret_cast<uintptr_t>(block) / sizeof(double) % 8) % 8;
    // Only the padding must start as zeros: the first pass writes every other element read.
    if (padded)
        for (ptrdiff_t r = 0; r < ringRows; ++r)
            for (ptrdiff_t copy = 0; copy < (twin ? 2 : 1); ++copy) {
                // The twin's offset lies inside the row only when the row has a twin.
                double* row = ring + r * width + copy * twinOffset;
                std::fill(row, row + left, 0.0);
                std::fill(row + left + n, row + rowLength, 0.0);
            }
    auto ringRow = [&](ptrdiff_t r) { return ring + (r % ringRows) * width + left; };
    // After the first pass has formed rows [from, to), their twins.
    auto copyTwins = [&](ptrdiff_t from, ptrdiff_t to) {
        for (ptrdiff_t r = from; twin && r < to; ++r)
            std::memcpy(ringRow(r) + twinOffset, ringRow(r), sizeof(double) * size_t(n));
    };

    RowPass pass1 = rowPassFor(first, n, scratch1.edge, nullptr);
    RowPass pass2 = rowPassFor(second, n, nullptr, factor);
    // A first pass in wide groups over rows that would crowd the cache (see RowSource) fetches
    // the rows of its next group while it forms a group. Those rows then arrive while the
    // arithmetic runs rather than when a copy into the spread ring would wait for them, and they
    // are read in place: measured faster than the ring with or without the fetching on rows of
    // 1024 doubles (the ring's copy costs more than the crowded sets of the first-level cache,
    // which no row of a group outlives anyway). Elsewhere the ring stays and nothing is fetched:
    // rows in place already (a band's) gained nothing, and groups of four (AVX2's, fetching four
    // rows ahead) measured slower on a tall kernel.
    const ptrdiff_t window1 = std::min(kr1 + wide - 1, m);
    const bool fetchAhead = wide > kGroup && crowded(apart, window1);
    RowSource source(a, window1, keep, apart, fetchAhead);
    const ptrdiff_t cy1 = (kr1 - 1) / 2, cy2 = (kr2 - 1) / 2;
    // Rows of the first result formed so far: none above the first one row `from` reads.
    ptrdiff_t formed = std::max<ptrdiff_t>(0, from - cy2);
    for (ptrdiff_t i = from; i < to;) {
        const bool group = groupable(second, i, m, to);
        const int outputs = group ? kGroup : 1;
        const KernelRows used2 = group ? KernelRows{0, int(kr2)} : kernelRowsFor(i, m, kr2);
        const ptrdiff_t lastNeeded = i + outputs - 1 + used2.first + used2.count - 1 - cy2;
        while (formed <= lastNeeded) {
            // Rows beyond the last needed still fit: the ring has wide - 1 rows to spare.
            const int rows1 = groupable(first, formed, m, m, wide) ? wide : groupable(first, formed, m, m) ? kGroup : 0;
            if (rows1 > 0) {
                formGroup(kernels, scratch1.rows, first, formed, [&](ptrdiff_t r) { return source.row(r); },
                          [&](int q) { return ringRow(formed + q); }, twin ? twinOffset : 0, n, nullptr, rows1,
                          fetchAhead ? &source : nullptr, m);
                formed += rows1;
                continue;
            }
            const KernelRows used1 = kernelRowsFor(formed, m, kr1);
            for (int t = 0; t < used1.count; ++t)
                scratch1.rows[t] = source.row(formed + used1.first + t - cy1);
            pass1.k = first.data + used1.first * first.cols;
            pass1.kernelRows = used1.count;
            pass1.run(scratch1.rows, ringRow(formed));
            copyTwins(formed, formed + 1);
            ++formed;
        }
        if (group) {
            formGroup(kernels, scratch2.rows, second, i, [&](ptrdiff_t r) { return ringRow(r) - left; },
                      [&](int q) { return dst + (i - from + q) * n; }, 0, n, factor);
            i += kGroup;
            continue;
        }
        for (int t = 0; t < used2.count; ++t)
            scratch2.rows[t] = ringRow(i + used2.first + t - cy2) - left;
        const double* k2 = second.data + used2.first * kc2;
        double* out = dst + (i - from) * n;
        if (!padded) {
            pass2.k = k2;
            pass2.kernelRows = used2.count;
            pass2.run(scratch2.rows, out);
        } else if (kc2 == 1) {
            kernels.column(scratch2.rows, k2, used2.count, out, n, factor);
        } else if (twin) {
            kernels.rowTwin(scratch2.rows[0], scratch2.rows[0] + twinOffset, k2, int(kc2), out, n, factor);
        } else if (used2.count == 1) {
            kernels.row(scratch2.rows[0], k2, int(kc2), out, n, factor);
        } else {
            kernels.plane(scratch2.rows, k2, used2.count, int(kc2), out, n, factor);
        }
        ++i;
    }
    return true;
}

} // namespace

// 128 to 256 bytes past a multiple of 4 KiB also keeps a row's stores from seeming to alias the
// next row's loads.
ptrdiff_t spreadStride(ptrdiff_t minimum)
{
    ptrdiff_t stride = minimum;
    while ((stride * 8) % 4096 < 128 || (stride * 8) % 4096 > 256)
        ++stride;
    return stride;
}

ptrdiff_t uncrowdedStride(ptrdiff_t n, ptrdiff_t kernelRows)
{
    return crowded(n, kernelRows + vectorKernels().wideGroup - 1) ? spreadStride(n) : n;
}

CorrelationScratch::~CorrelationScratch()
{
    for (void* block : blocks)
        std::free(block);
}

void* CorrelationScratch::get(int slot, size_t bytes)
{
    if (bytes <= sizes[slot])
        return blocks[slot];
    // Grown without keeping the contents: every use writes what it reads.
    std::free(blocks[slot]);
    blocks[slot] = std::malloc(bytes);
    sizes[slot] = blocks[slot] ? bytes : 0;
    return blocks[slot];
}

void correlate(const CMatrix& a, const CMatrix& k, double* dst, const double* factor)
{
    correlateRows(a, k, 0, a.rows, dst, factor, nullptr, 0);
}

void correlateRows(const CMatrix& a, const CMatrix& k, ptrdiff_t from, ptrdiff_t to, double* dst,
                   const double* factor, CorrelationScratch* keep, ptrdiff_t inputStride)
{
    const ptrdiff_t m = a.rows, n = a.cols, kr = k.rows;
    const ptrdiff_t apart = inputStride > 0 ? inputStride : n;
    const ptrdiff_t edgeLength = edgeLengthFor(k, n);
    Scratch scratch(std::min(kr + kGroup - 1, m), edgeLength, keep, kFirstRows);
    if (!scratch.ok(edgeLength)) {
        correlatePlain(a, k, from, to, dst, apart);
        scaleFormed(dst, (to - from) * n, factor);
        return;
    }
    RowPass pass = rowPassFor(k, n, scratch.edge, factor);
    RowSource source(a, std::min(kr + kGroup - 1, m), keep, apart);
    const ptrdiff_t cy = (kr - 1) / 2;
    for (ptrdiff_t i = from; i < to;) {
        double* out = dst + (i - from) * n;
        if (groupable(k, i, m, to)) {
            formGroup(pass.kernels, scratch.rows, k, i, [&](ptrdiff_t r) { return source.row(r); },
                      [&](int q) { return out + q * n; }, 0, n, factor);
            i += kGroup;
            continue;
        }
        const KernelRows used = kernelRowsFor(i, m, kr);
        for (int t = 0; t < used.count; ++t)
            scratch.rows[t] = source.row(i + used.first + t - cy);
        pass.k = k.data + used.first * k.cols;
        pass.kernelRows = used.count;
        pass.run(scratch.rows, out);
        ++i;
    }
}

void correlateSeparable(const CMatrix& a, const CMatrix& first, const CMatrix& second, double* dst,
                        const double* factor)
{
    correlateSeparableRows(a, first, second, 0, a.rows, dst, factor, nullptr, 0);
}

void correlateSeparableRows(const CMatrix& a, const CMatrix& first, const CMatrix& second,
                            ptrdiff_t from, ptrdiff_t to, double* dst, const double* factor,
                            CorrelationScratch* keep, ptrdiff_t inputStride)
{
    const ptrdiff_t apart = inputStride > 0 ? inputStride : ptrdiff_t(a.cols);
    // Without room for the ring, the element by element form, which needs no memory: the
    // intermediate matrix of the two passes one after the other could not be had either.
    if (!correlateTwice(a, first, second, from, to, dst, factor, keep, apart)) {
        correlateTwicePlain(a, first, second, from, to, dst, apart);
        scaleFormed(dst, (to - from) * ptrdiff_t(a.cols), factor);
    }
}

} // namespace tesk_detail
