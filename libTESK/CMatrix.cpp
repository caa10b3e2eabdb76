#include "CMatrix.h"

#include "CFileWriter.h"
#include "global.h"

#include <QtEndian>

#include <algorithm>
#include <cfenv>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#if defined(__SSE2_MATH__)
#include <xmmintrin.h>
#endif

namespace {

// Dimensions that are not negative and whose element count fits an int and whose byte count fits
// an allocation.
bool validSize(int rows, int cols)
{
    if (rows < 0 || cols < 0)
        return false;
    if (rows == 0 || cols == 0)
        return true;
    if (cols > INT_MAX / rows)
        return false;
    const size_t count = static_cast<size_t>(rows) * static_cast<size_t>(cols);
    return count <= static_cast<size_t>(PTRDIFF_MAX) / sizeof(double);
}

size_t elementCount(int rows, int cols)
{
    return static_cast<size_t>(rows) * static_cast<size_t>(cols);
}

void reportBadSize()
{
    aout << "ERROR: Incorrect sie of a matrix!" << Qt::endl;
}

void reportOutOfMemory()
{
    aout << "ERROR: Out of memory!" << Qt::endl;
}

// Prepares an output to rows x cols as every producing method does. Null only when not even the
// matrix object could be allocated.
CMatrix* prepareOutput(CMatrix* out, int rows, int cols)
{
    if (!out) {
        out = new (std::nothrow) CMatrix(rows, cols);
        if (!out)
            reportOutOfMemory();
        return out;
    }
    if (out->rows != rows || out->cols != cols)
        out->resize(rows, cols);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Correlation
//
// Every output element is a sum formed from +0.0 by adding its products kernel row by kernel
// row, left to right. The fast paths keep exactly that: they work across output columns, one
// vector lane per output element, so each lane performs the same multiplications and additions
// in the same order as the plain loop (vector arithmetic rounds lane by lane like the scalar
// operations; contraction into fused multiply-adds is off for the whole build).
//
// Positions outside the input contribute nothing. Where a kernel is finite, the borders of a
// row pass read a short zero-padded copy of the row instead: a finite tap times a padding zero
// is a zero, and adding a zero never changes a sum that started at +0.0 (such a sum is never
// -0.0). A kernel with an infinite or NaN tap keeps the clipped windows of the plain loop there,
// and so does every kernel when the caller has changed the floating-point environment (see
// paddingIsExact).

// Vectors of doubles: V{} is all +0.0, and a double times a vector multiplies every lane. Two
// lanes fit the baseline's registers, four AVX2's. They are read and written at any address
// through twins that only need a double's alignment and may alias the doubles: a memcpy per
// vector would be merged with its neighbours into one block copy, which keeps the sums in memory
// rather than in registers. Vectors cross function boundaries only by reference or pointer: a
// 256-bit vector passed by value between a baseline and an AVX2 function would change the
// calling convention (compilers warn about it, or refuse).
typedef double Lanes2 __attribute__((vector_size(16)));
typedef double Lanes4 __attribute__((vector_size(32)));
typedef double Lanes2At __attribute__((vector_size(16), aligned(8), may_alias));
typedef double Lanes4At __attribute__((vector_size(32), aligned(8), may_alias));

template <typename V>
struct LanesAt;
template <>
struct LanesAt<Lanes2>
{
    typedef Lanes2At type;
};
template <>
struct LanesAt<Lanes4>
{
    typedef Lanes4At type;
};

#define TESK_INLINE __attribute__((always_inline)) inline

template <typename V>
TESK_INLINE void loadLanes(V& v, const double* p)
{
    v = *reinterpret_cast<const typename LanesAt<V>::type*>(p);
}

template <typename V>
TESK_INLINE void storeLanes(double* p, const V& v)
{
    *reinterpret_cast<typename LanesAt<V>::type*>(p) = v;
}

// acc += k * (the vector at p).
template <typename V>
TESK_INLINE void addProduct(V& acc, double k, const double* p)
{
    V x;
    loadLanes(x, p);
    acc += k * x;
}

// dst[j] = sum over v < taps of k[v] * src[j + v], for 0 <= j < count: blocks of B vectors,
// then single vectors, then single elements.
template <typename V, int B>
TESK_INLINE void rowSpan(const double* src, const double* k, int taps, double* dst, ptrdiff_t count)
{
    constexpr int L = sizeof(V) / sizeof(double);
    ptrdiff_t j = 0;
    for (; j + L * B <= count; j += L * B) {
        V acc[B];
        for (int b = 0; b < B; ++b)
            acc[b] = V{};
        const double* p = src + j;
        // Unrolling the taps would spill the sums out of the registers.
#pragma GCC unroll 1
        for (int v = 0; v < taps; ++v) {
            const double kv = k[v];
            for (int b = 0; b < B; ++b)
                addProduct(acc[b], kv, p + v + L * b);
        }
        for (int b = 0; b < B; ++b)
            storeLanes(dst + j + L * b, acc[b]);
    }
    for (; j + L <= count; j += L) {
        V acc = V{};
        for (int v = 0; v < taps; ++v)
            addProduct(acc, k[v], src + j + v);
        storeLanes(dst + j, acc);
    }
    for (; j < count; ++j) {
        double sum = 0.0;
        for (int v = 0; v < taps; ++v)
            sum += k[v] * src[j + v];
        dst[j] = sum;
    }
}

// rowSpan over a row held twice, `twin` 32 bytes further into its 64-byte line than `src` (which
// starts a line): every vector is read from the copy in which it does not straddle two lines.
// The values, and so the sums, are those of rowSpan over `src`.
template <int B>
TESK_INLINE void rowSpanTwin(const double* src, const double* twin, const double* k, int taps,
                             double* dst, ptrdiff_t count)
{
    typedef Lanes4 V;
    constexpr int L = 4;
    ptrdiff_t j = 0;
    for (; j + L * B <= count; j += L * B) {
        V acc[B];
        for (int b = 0; b < B; ++b)
            acc[b] = V{};
        // j is a multiple of eight doubles: the vector at src + j + v + 4b starts (v + 4b) mod 8
        // doubles into its line and straddles two lines from 5 on.
#pragma GCC unroll 1
        for (int v = 0; v < taps; ++v) {
            const double kv = k[v];
            const double* even = ((v & 7) > 4 ? twin : src) + j + v;
            const double* odd = (((v + 4) & 7) > 4 ? twin : src) + j + v;
            for (int b = 0; b < B; ++b)
                addProduct(acc[b], kv, ((b & 1) ? odd : even) + L * b);
        }
        for (int b = 0; b < B; ++b)
            storeLanes(dst + j + L * b, acc[b]);
    }
    rowSpan<V, 1>(src + j, k, taps, dst + j, count - j);
}

// dst[j] = sum over u < taps of k[u] * rows[u][j], for from <= j < count. Each block of output
// columns keeps its sums in registers while the input rows are read one after another.
template <typename V, int B>
TESK_INLINE void columnSpanFrom(const double* const* rows, const double* k, int taps, double* dst,
                                ptrdiff_t from, ptrdiff_t count)
{
    constexpr int L = sizeof(V) / sizeof(double);
    ptrdiff_t j = from;
    for (; j + L * B <= count; j += L * B) {
        V acc[B];
        for (int b = 0; b < B; ++b)
            acc[b] = V{};
        // Unrolling the taps would spill the sums out of the registers.
#pragma GCC unroll 1
        for (int u = 0; u < taps; ++u) {
            const double ku = k[u];
            const double* p = rows[u] + j;
            for (int b = 0; b < B; ++b)
                addProduct(acc[b], ku, p + L * b);
        }
        for (int b = 0; b < B; ++b)
            storeLanes(dst + j + L * b, acc[b]);
    }
    for (; j + L <= count; j += L) {
        V acc = V{};
        for (int u = 0; u < taps; ++u)
            addProduct(acc, k[u], rows[u] + j);
        storeLanes(dst + j, acc);
    }
    for (; j < count; ++j) {
        double sum = 0.0;
        for (int u = 0; u < taps; ++u)
            sum += k[u] * rows[u][j];
        dst[j] = sum;
    }
}

template <typename V, int B>
TESK_INLINE void columnSpan(const double* const* rows, const double* k, int taps, double* dst,
                            ptrdiff_t count)
{
    columnSpanFrom<V, B>(rows, k, taps, dst, 0, count);
}

// G consecutive output rows of a column pass of at least G - 1 taps whose windows all lie inside
// the input, with the taps also given spread over vectors (kv[u] holds k[u] in every lane, so
// each product reads its tap straight from memory):
// dst[q][j] = sum over u < taps of k[u] * rows[u + q][j]. Every input row read serves each of
// the G outputs it meets, which divides the reading by up to G; each output still adds its taps
// in increasing u. A nonzero `twin` also writes each output row `twin` doubles further on: the
// sums are still in registers, so the copy costs a store where a later block copy would read the
// row again.
template <typename V, int G, int B>
TESK_INLINE void columnSpanGroup(const double* const* rows, const double* k, const V* kv,
                                 int taps, double* const* dstRows, ptrdiff_t twin, ptrdiff_t count)
{
    constexpr int L = sizeof(V) / sizeof(double);
    // Held apart from the caller's array: a vector store may alias anything, which would make
    // every store reload the row addresses.
    double* dst[G];
    for (int q = 0; q < G; ++q)
        dst[q] = dstRows[q];
    ptrdiff_t j = 0;
    for (; j + L * B <= count; j += L * B) {
        V acc[G][B];
        for (int q = 0; q < G; ++q)
            for (int b = 0; b < B; ++b)
                acc[q][b] = V{};
        // The first G - 1 rows meet only the first outputs of the group, the last G - 1 only
        // the last ones; the loops over them unroll fully, so those limits are constants.
#pragma GCC unroll 8
        for (int r = 0; r < G - 1; ++r) {
            V x[B];
            for (int b = 0; b < B; ++b)
                loadLanes(x[b], rows[r] + j + L * b);
            for (int q = 0; q <= r; ++q)
                for (int b = 0; b < B; ++b)
                    acc[q][b] += kv[r - q] * x[b];
        }
        // Rows every output meets. Output q needs tap r - q: the taps slide through registers,
        // one new tap per row.
        V w[G];
        for (int q = 0; q < G - 1; ++q)
            w[q] = kv[G - 2 - q];
        w[G - 1] = V{};
#pragma GCC unroll 1
        for (int r = G - 1; r < taps; ++r) {
            for (int q = G - 1; q > 0; --q)
                w[q] = w[q - 1];
            w[0] = kv[r];
            V x[B];
            for (int b = 0; b < B; ++b)
                loadLanes(x[b], rows[r] + j + L * b);
            for (int q = 0; q < G; ++q)
                for (int b = 0; b < B; ++b)
                    acc[q][b] += w[q] * x[b];
        }
#pragma GCC unroll 8
        for (int e = 1; e < G; ++e) {
            const int r = taps - 1 + e;
            V x[B];
            for (int b = 0; b < B; ++b)
                loadLanes(x[b], rows[r] + j + L * b);
            for (int q = e; q < G; ++q)
                for (int b = 0; b < B; ++b)
                    acc[q][b] += kv[r - q] * x[b];
        }
        for (int q = 0; q < G; ++q)
            for (int b = 0; b < B; ++b)
                storeLanes(dst[q] + j + L * b, acc[q][b]);
        if (twin != 0)
            for (int q = 0; q < G; ++q)
                for (int b = 0; b < B; ++b)
                    storeLanes(dst[q] + twin + j + L * b, acc[q][b]);
    }
    for (int q = 0; q < G; ++q) {
        columnSpanFrom<V, 1>(rows + q, k, taps, dst[q], j, count);
        if (twin != 0 && j < count)
            std::memcpy(dst[q] + twin + j, dst[q] + j, sizeof(double) * size_t(count - j));
    }
}

// dst[j] = sum over t < kernelRows, v < kc of k[t * kc + v] * rows[t][j + v], for 0 <= j < count.
template <typename V, int B>
TESK_INLINE void planeSpan(const double* const* rows, const double* k, int kernelRows, int kc,
                           double* dst, ptrdiff_t count)
{
    constexpr int L = sizeof(V) / sizeof(double);
    ptrdiff_t j = 0;
    for (; j + L * B <= count; j += L * B) {
        V acc[B];
        for (int b = 0; b < B; ++b)
            acc[b] = V{};
        // Unrolling the taps would spill the sums out of the registers.
#pragma GCC unroll 1
        for (int t = 0; t < kernelRows; ++t) {
            const double* p = rows[t] + j;
            const double* kt = k + static_cast<ptrdiff_t>(t) * kc;
            for (int v = 0; v < kc; ++v) {
                const double kv = kt[v];
                for (int b = 0; b < B; ++b)
                    addProduct(acc[b], kv, p + v + L * b);
            }
        }
        for (int b = 0; b < B; ++b)
            storeLanes(dst + j + L * b, acc[b]);
    }
    for (; j < count; ++j) {
        double sum = 0.0;
        for (int t = 0; t < kernelRows; ++t)
            for (int v = 0; v < kc; ++v)
                sum += k[static_cast<ptrdiff_t>(t) * kc + v] * rows[t][j + v];
        dst[j] = sum;
    }
}

// Output rows formed together by a column pass, and the most taps such a pass takes.
constexpr int kGroup = 4;
constexpr int kGroupTaps = 64;

// One set of the spans, compiled for one instruction set.
struct Spans
{
    void (*row)(const double*, const double*, int, double*, ptrdiff_t);
    // The same over a row and its twin (see rowSpanTwin)
    void (*rowTwin)(const double*, const double*, const double*, int, double*, ptrdiff_t);
    void (*column)(const double* const*, const double*, int, double*, ptrdiff_t);
    // kGroup rows at once, kGroup - 1 .. kGroupTaps taps, each also written `twin` doubles
    // further on when `twin` is not 0
    void (*columnGroup)(const double* const*, const double*, int, double* const*, ptrdiff_t,
                        ptrdiff_t);
    void (*plane)(const double* const*, const double*, int, int, double*, ptrdiff_t);
};

// Blocks of enough independent sums to hide the latency of the additions, within the registers:
// the baseline has sixteen of two lanes, AVX2 sixteen of four.
void rowSpanBaseline(const double* src, const double* k, int taps, double* dst, ptrdiff_t count)
{
    rowSpan<Lanes2, 6>(src, k, taps, dst, count);
}
// A 16-byte vector straddles two lines only one time in eight: the baseline reads the first copy.
void rowSpanTwinBaseline(const double* src, const double*, const double* k, int taps, double* dst,
                         ptrdiff_t count)
{
    rowSpan<Lanes2, 6>(src, k, taps, dst, count);
}
void columnSpanBaseline(const double* const* rows, const double* k, int taps, double* dst,
                        ptrdiff_t count)
{
    columnSpan<Lanes2, 6>(rows, k, taps, dst, count);
}
void columnSpanGroupBaseline(const double* const* rows, const double* k, int taps,
                             double* const* dst, ptrdiff_t twin, ptrdiff_t count)
{
    Lanes2 kv[kGroupTaps];
    for (int u = 0; u < taps; ++u)
        kv[u] = Lanes2{k[u], k[u]};
    columnSpanGroup<Lanes2, kGroup, 2>(rows, k, kv, taps, dst, twin, count);
}
void planeSpanBaseline(const double* const* rows, const double* k, int kernelRows, int kc,
                       double* dst, ptrdiff_t count)
{
    planeSpan<Lanes2, 6>(rows, k, kernelRows, kc, dst, count);
}
const Spans baselineSpans = {rowSpanBaseline, rowSpanTwinBaseline, columnSpanBaseline, columnSpanGroupBaseline,
                             planeSpanBaseline};

#if defined(__x86_64__) || defined(__i386__)
#define TESK_HAVE_AVX2_PATH 1
// AVX2 only, not FMA: a fused multiply-add would round once where the plain loop rounds twice.
__attribute__((target("avx2"))) void rowSpanAvx2(const double* src, const double* k, int taps,
                                                 double* dst, ptrdiff_t count)
{
    rowSpan<Lanes4, 8>(src, k, taps, dst, count);
}
__attribute__((target("avx2"))) void rowSpanTwinAvx2(const double* src, const double* twin,
                                                     const double* k, int taps, double* dst,
                                                     ptrdiff_t count)
{
    rowSpanTwin<8>(src, twin, k, taps, dst, count);
}
__attribute__((target("avx2"))) void columnSpanAvx2(const double* const* rows, const double* k,
                                                    int taps, double* dst, ptrdiff_t count)
{
    columnSpan<Lanes4, 8>(rows, k, taps, dst, count);
}
__attribute__((target("avx2"))) void columnSpanGroupAvx2(const double* const* rows,
                                                         const double* k, int taps,
                                                         double* const* dst, ptrdiff_t twin,
                                                         ptrdiff_t count)
{
    Lanes4 kv[kGroupTaps];
    for (int u = 0; u < taps; ++u)
        kv[u] = Lanes4{k[u], k[u], k[u], k[u]};
    columnSpanGroup<Lanes4, kGroup, 2>(rows, k, kv, taps, dst, twin, count);
}
__attribute__((target("avx2"))) void planeSpanAvx2(const double* const* rows, const double* k,
                                                   int kernelRows, int kc, double* dst,
                                                   ptrdiff_t count)
{
    planeSpan<Lanes4, 6>(rows, k, kernelRows, kc, dst, count);
}
const Spans avx2Spans = {rowSpanAvx2, rowSpanTwinAvx2, columnSpanAvx2, columnSpanGroupAvx2, planeSpanAvx2};

bool processorHasAvx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
#else
bool processorHasAvx2()
{
    return false;
}
#endif

#undef TESK_INLINE

VectorPath bestPath()
{
    static const VectorPath best = processorHasAvx2() ? VP_AVX2 : VP_BASELINE;
    return best;
}

VectorPath forcedPath = VP_AUTO;

VectorPath currentPath()
{
    return forcedPath == VP_AUTO ? bestPath() : forcedPath;
}

const Spans& currentSpans()
{
#ifdef TESK_HAVE_AVX2_PATH
    if (currentPath() == VP_AVX2)
        return avx2Spans;
#endif
    return baselineSpans;
}

// One output row of the correlation of a matrix of n columns with the kernel rows k
// (kernelRows x kc, anchor column cx): rows[t] is the input row that kernel row t meets.
struct RowPass
{
    const Spans& spans;
    const double* k;
    int kernelRows;
    int kc;
    int cx;
    ptrdiff_t n;
    bool padding;    // borders may read zero padding: finite taps, default arithmetic
    double* edge;    // 2 * kc doubles of scratch for the padded borders of a one-row kernel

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
            dst[j] = clipped(rows, j);
    }

    void run(const double* const* rows, double* dst) const
    {
        if (kc == 1) {
            spans.column(rows, k, kernelRows, dst, n);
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
            spans.plane(rows, k, kernelRows, kc, dst + cx, inner - cx);
            clippedRange(rows, 0, cx, dst);
            clippedRange(rows, inner, n, dst);
            return;
        }
        const double* row = rows[0];
        spans.row(row, k, kc, dst + cx, inner - cx);
        if (!padding || !edge) {
            clippedRange(rows, 0, cx, dst);
            clippedRange(rows, inner, n, dst);
            return;
        }
        // Left border: positions -cx .. kc - 2 (all below n, since kc <= n).
        const ptrdiff_t leftLength = cx + kc - 1;
        for (ptrdiff_t p = 0; p < leftLength; ++p)
            edge[p] = p < cx ? 0.0 : row[p - cx];
        spans.row(edge, k, kc, dst, cx);
        // Right border: positions inner - cx .. n + (kc - cx - 1) - 1 (all at or above 0).
        const ptrdiff_t right = n - inner;
        const ptrdiff_t first = inner - cx;
        for (ptrdiff_t q = 0; q < right + kc - 1; ++q)
            edge[q] = first + q < n ? row[first + q] : 0.0;
        spans.row(edge, k, kc, dst + inner, right);
    }
};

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
    const size_t count = elementCount(k.rows, k.cols);
    for (size_t i = 0; i < count; ++i)
        if (!std::isfinite(k.data[i]))
            return false;
    return true;
}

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

// Element (i, j) of the correlation of a with k by the clipped window, as the plain loop forms it.
double plainElement(const CMatrix& a, const CMatrix& k, ptrdiff_t i, ptrdiff_t j)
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
        const double* arow = a.data + r * n + c0;
        for (ptrdiff_t c = 0; c <= c1 - c0; ++c)
            sum += krow[c] * arow[c];
    }
    return sum;
}

// The plain correlation, element by element with clipped windows: the form every other path
// reproduces, used when the scratch of a faster path cannot be had.
void correlatePlain(const CMatrix& a, const CMatrix& k, double* dst)
{
    const ptrdiff_t m = a.rows, n = a.cols;
    for (ptrdiff_t i = 0; i < m; ++i)
        for (ptrdiff_t j = 0; j < n; ++j)
            dst[i * n + j] = plainElement(a, k, i, j);
}

// The correlation of a with `first`, then of that with `second`, element by element, each value
// of the first result formed again wherever the second pass reads it: slow, but it needs no
// memory at all, so the two passes still give their result when not even a few rows of scratch
// can be had.
void correlateTwicePlain(const CMatrix& a, const CMatrix& first, const CMatrix& second,
                         double* dst)
{
    const ptrdiff_t m = a.rows, n = a.cols, kr = second.rows, kc = second.cols;
    const ptrdiff_t cy = (kr - 1) / 2, cx = (kc - 1) / 2;
    for (ptrdiff_t i = 0; i < m; ++i) {
        const ptrdiff_t r0 = std::max<ptrdiff_t>(0, i - cy);
        const ptrdiff_t r1 = std::min<ptrdiff_t>(i + kr - cy - 1, m - 1);
        for (ptrdiff_t j = 0; j < n; ++j) {
            const ptrdiff_t c0 = std::max<ptrdiff_t>(0, j - cx);
            const ptrdiff_t c1 = std::min<ptrdiff_t>(j + kc - cx - 1, n - 1);
            double sum = 0.0;
            for (ptrdiff_t r = r0; r <= r1; ++r) {
                const double* krow = second.data + (r - i + cy) * kc + (c0 - j + cx);
                for (ptrdiff_t c = 0; c <= c1 - c0; ++c)
                    sum += krow[c] * plainElement(a, first, r, c0 + c);
            }
            dst[i * n + j] = sum;
        }
    }
}

// Scratch of one correlation: the row pointers of one output row and the border copy.
struct Scratch
{
    const double** rows = nullptr;
    double* edge = nullptr;

    Scratch(ptrdiff_t rowCount, ptrdiff_t edgeLength)
    {
        rows = static_cast<const double**>(std::malloc(sizeof(double*) * size_t(rowCount)));
        if (edgeLength > 0)
            edge = static_cast<double*>(std::malloc(sizeof(double) * size_t(edgeLength)));
    }
    ~Scratch()
    {
        std::free(rows);
        std::free(edge);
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

RowPass rowPassFor(const CMatrix& k, ptrdiff_t n, double* edge)
{
    return RowPass{currentSpans(), k.data, k.rows, k.cols, (k.cols - 1) / 2, n,
                   allFinite(k) && paddingIsExact(), edge};
}

// A row length of at least `minimum` doubles for buffers of rows read together: 128 to 256 bytes
// past a multiple of 4 KiB, so that successive rows start in different sets of the first-level
// cache and a row's stores never seem to alias the next row's loads.
ptrdiff_t spreadStride(ptrdiff_t minimum)
{
    ptrdiff_t stride = minimum;
    while ((stride * 8) % 4096 < 128 || (stride * 8) % 4096 > 256)
        ++stride;
    return stride;
}

// The same, rounded to whole 64-byte lines.
ptrdiff_t spreadLineStride(ptrdiff_t minimum)
{
    ptrdiff_t stride = spreadStride((minimum + 7) / 8 * 8);
    while (stride % 8 != 0)
        stride = spreadStride(stride + 1);
    return stride;
}

// The input rows of a pass, read in increasing order through a window of `window` rows. When
// the rows of the window would fall into the same few sets of the first-level cache (row lengths
// near a multiple of 4 KiB, such as 1024 doubles), each row is first copied into a small ring
// with a row length that spreads them; otherwise the rows are read where they are.
class RowSource
{
public:
    RowSource(const CMatrix& a, ptrdiff_t window)
        : base(a.data), n(a.cols)
    {
        // A window no larger than the ways of a set cannot crowd it.
        if (window <= 8 || !crowded(n, window))
            return;
        stride = spreadStride(n);
        slots = window + 1;
        if (slots > PTRDIFF_MAX / ptrdiff_t(sizeof(double)) / stride)
            return;
        // Without the ring the rows are read in place: slower, not wrong.
        ring = static_cast<double*>(std::malloc(sizeof(double) * size_t(slots * stride)));
    }
    ~RowSource() { std::free(ring); }
    RowSource(const RowSource&) = delete;
    RowSource& operator=(const RowSource&) = delete;

    // Row r; rows below r - window + 1 may no longer be asked for.
    const double* row(ptrdiff_t r)
    {
        if (!ring)
            return base + r * n;
        for (; copied <= r; ++copied)
            std::memcpy(ring + (copied % slots) * stride, base + copied * n, sizeof(double) * size_t(n));
        return ring + (r % slots) * stride;
    }

private:
    const double* base;
    ptrdiff_t n;
    double* ring = nullptr;
    ptrdiff_t slots = 0;
    ptrdiff_t stride = 0;
    ptrdiff_t copied = 0;

    // Whether more than four of the window's rows start in one of the 64 sets of 64-byte lines
    // (or its neighbour) that a 4 KiB way holds.
    static bool crowded(ptrdiff_t n, ptrdiff_t window)
    {
        int count[64] = {};
        for (ptrdiff_t r = 0; r < std::min<ptrdiff_t>(window, 64); ++r) {
            const ptrdiff_t set = (r * n * 8 / 64) % 64;
            if (++count[set] > 4 || ++count[(set + 1) % 64] > 4)
                return true;
        }
        return false;
    }
};

// Whether output rows i .. i + kGroup - 1 of a column kernel over m input rows all see the whole
// kernel, so that they can be formed together (the group takes kGroup - 1 to kGroupTaps taps).
bool groupable(const CMatrix& k, ptrdiff_t i, ptrdiff_t m)
{
    const ptrdiff_t kr = k.rows, cy = (kr - 1) / 2;
    return k.cols == 1 && kr >= kGroup - 1 && kr <= kGroupTaps && i - cy >= 0 && i + (kGroup - 1) + (kr - cy - 1) <= m - 1;
}

// Fills `dst` (m x n, distinct from both inputs) with the correlation of a with k.
void correlate(const CMatrix& a, const CMatrix& k, double* dst)
{
    const ptrdiff_t m = a.rows, n = a.cols, kr = k.rows;
    const ptrdiff_t edgeLength = edgeLengthFor(k, n);
    Scratch scratch(std::min(kr + kGroup - 1, m), edgeLength);
    if (!scratch.ok(edgeLength)) {
        correlatePlain(a, k, dst);
        return;
    }
    RowPass pass = rowPassFor(k, n, scratch.edge);
    RowSource source(a, std::min(kr + kGroup - 1, m));
    const ptrdiff_t cy = (kr - 1) / 2;
    for (ptrdiff_t i = 0; i < m;) {
        if (groupable(k, i, m)) {
            for (ptrdiff_t t = 0; t < kr + kGroup - 1; ++t)
                scratch.rows[t] = source.row(i - cy + t);
            double* out[kGroup];
            for (int q = 0; q < kGroup; ++q)
                out[q] = dst + (i + q) * n;
            pass.spans.columnGroup(scratch.rows, k.data, k.rows, out, 0, n);
            i += kGroup;
            continue;
        }
        const KernelRows used = kernelRowsFor(i, m, kr);
        for (int t = 0; t < used.count; ++t)
            scratch.rows[t] = source.row(i + used.first + t - cy);
        pass.k = k.data + used.first * k.cols;
        pass.kernelRows = used.count;
        pass.run(scratch.rows, dst + i * n);
        ++i;
    }
}

// The correlation of a with `first`, then of that with `second`, into `dst` (m x n, distinct
// from all three). The first result is formed row by row (kGroup at a time for a column kernel)
// into a ring of a few rows more than `second` has (at most m), each row padded with zeros at
// both ends when `second` may read padding, and every output row (kGroup at a time for a column
// kernel) is formed as soon as the rows it reads are there. False, with nothing written, when
// the ring cannot be had.
bool correlateTwice(const CMatrix& a, const CMatrix& first, const CMatrix& second, double* dst)
{
    const ptrdiff_t m = a.rows, n = a.cols;
    const ptrdiff_t kr1 = first.rows, kr2 = second.rows, kc2 = second.cols;
    // The rows a group of outputs reads, and the rows a group of the first pass forms ahead.
    const ptrdiff_t ringRows = std::min(kr2 + 2 * (kGroup - 1), m);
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
    Scratch scratch1(std::min(kr1 + kGroup - 1, m), edge1);
    // The second pass needs no border copy: it reads the padded ring rows, or, when it may not
    // read padding (or is wider than the rows), the clipped windows.
    Scratch scratch2(ringRows, 0);
    double* block =
        static_cast<double*>(std::malloc(sizeof(double) * size_t(ringRows * width + 8)));
    if (!block || !scratch1.ok(edge1) || !scratch2.ok(0)) {
        std::free(block);
        return false;
    }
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

    RowPass pass1 = rowPassFor(first, n, scratch1.edge);
    RowPass pass2 = rowPassFor(second, n, nullptr);
    const Spans& spans = pass1.spans;
    RowSource source(a, std::min(kr1 + kGroup - 1, m));
    const ptrdiff_t cy1 = (kr1 - 1) / 2, cy2 = (kr2 - 1) / 2;
    ptrdiff_t formed = 0;   // rows of the first result formed so far
    for (ptrdiff_t i = 0; i < m;) {
        const bool group = groupable(second, i, m);
        const int outputs = group ? kGroup : 1;
        const KernelRows used2 = group ? KernelRows{0, int(kr2)} : kernelRowsFor(i, m, kr2);
        const ptrdiff_t lastNeeded = i + outputs - 1 + used2.first + used2.count - 1 - cy2;
        while (formed <= lastNeeded) {
            // Rows beyond the last needed still fit: the ring has kGroup - 1 rows to spare.
            if (groupable(first, formed, m)) {
                for (ptrdiff_t t = 0; t < kr1 + kGroup - 1; ++t)
                    scratch1.rows[t] = source.row(formed - cy1 + t);
                double* out[kGroup];
                for (int q = 0; q < kGroup; ++q)
                    out[q] = ringRow(formed + q);
                spans.columnGroup(scratch1.rows, first.data, first.rows, out,
                                  twin ? twinOffset : 0, n);
                formed += kGroup;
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
            for (ptrdiff_t t = 0; t < kr2 + kGroup - 1; ++t)
                scratch2.rows[t] = ringRow(i - cy2 + t) - left;
            double* out[kGroup];
            for (int q = 0; q < kGroup; ++q)
                out[q] = dst + (i + q) * n;
            spans.columnGroup(scratch2.rows, second.data, second.rows, out, 0, n);
            i += kGroup;
            continue;
        }
        for (int t = 0; t < used2.count; ++t)
            scratch2.rows[t] = ringRow(i + used2.first + t - cy2) - left;
        const double* k2 = second.data + used2.first * kc2;
        double* out = dst + i * n;
        if (!padded) {
            pass2.k = k2;
            pass2.kernelRows = used2.count;
            pass2.run(scratch2.rows, out);
        } else if (kc2 == 1) {
            spans.column(scratch2.rows, k2, used2.count, out, n);
        } else if (twin) {
            spans.rowTwin(scratch2.rows[0], scratch2.rows[0] + twinOffset, k2, int(kc2), out, n);
        } else if (used2.count == 1) {
            spans.row(scratch2.rows[0], k2, int(kc2), out, n);
        } else {
            spans.plane(scratch2.rows, k2, used2.count, int(kc2), out, n);
        }
        ++i;
    }
    std::free(block);
    return true;
}

// Stores `value` as four little-endian bytes, whatever the host's byte order.
char* putInt32(char* dst, qint32 value)
{
    qToLittleEndian<qint32>(value, dst);
    return dst + 4;
}

char* putDouble(char* dst, double value)
{
    quint64 bits;
    std::memcpy(&bits, &value, sizeof bits);
    qToLittleEndian<quint64>(bits, dst);
    return dst + 8;
}

} // namespace

CMatrix::CMatrix()
    : data(nullptr), rows(0), cols(0)
{
}

CMatrix::CMatrix(int rows, int cols)
    : data(nullptr), rows(0), cols(0)
{
    if (!validSize(rows, cols)) {
        reportBadSize();
        return;
    }
    if (rows != 0 && cols != 0) {
        data = static_cast<double*>(std::malloc(sizeof(double) * elementCount(rows, cols)));
        if (!data) {
            reportOutOfMemory();
            return;
        }
    }
    this->rows = rows;
    this->cols = cols;
}

CMatrix::~CMatrix()
{
    std::free(data);
}

CMatrix::CMatrix(CMatrix&& other) noexcept
    : data(other.data), rows(other.rows), cols(other.cols)
{
    other.data = nullptr;
    other.rows = 0;
    other.cols = 0;
}

CMatrix& CMatrix::operator=(CMatrix&& other) noexcept
{
    if (this != &other) {
        std::free(data);
        data = other.data;
        rows = other.rows;
        cols = other.cols;
        other.data = nullptr;
        other.rows = 0;
        other.cols = 0;
    }
    return *this;
}

void CMatrix::resize(int rows, int cols)
{
    if (rows == this->rows && cols == this->cols)
        return;
    if (!validSize(rows, cols)) {
        std::free(data);
        data = nullptr;
        this->rows = 0;
        this->cols = 0;
        reportBadSize();
        return;
    }
    if (rows == 0 || cols == 0) {
        std::free(data);
        data = nullptr;
        this->rows = rows;
        this->cols = cols;
        reportBadSize();
        return;
    }
    void* block = std::realloc(data, sizeof(double) * elementCount(rows, cols));
    if (!block) {
        std::free(data);
        data = nullptr;
        this->rows = 0;
        this->cols = 0;
        reportOutOfMemory();
        return;
    }
    data = static_cast<double*>(block);
    this->rows = rows;
    this->cols = cols;
}

CMatrix* CMatrix::getDeepCopy(CMatrix* out) const
{
    if (out == this)
        return out;
    CMatrix* result = prepareOutput(out, rows, cols);
    if (result && result->data && data && result->rows == rows && result->cols == cols)
        std::memcpy(result->data, data, sizeof(double) * elementCount(rows, cols));
    return result;
}

CMatrix* CMatrix::getTransposed(CMatrix* out) const
{
    if (out == this) {
        // The source is still read while the transpose is written: form it aside first.
        CMatrix temp;
        getTransposed(&temp);
        *out = std::move(temp);
        return out;
    }
    CMatrix* result = prepareOutput(out, cols, rows);
    if (!result || !result->data || !data || result->rows != cols || result->cols != rows)
        return result;
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            result->data[static_cast<size_t>(j) * rows + i] = data[static_cast<size_t>(i) * cols + j];
    return result;
}

double CMatrix::getMax() const
{
    if (!data || rows <= 0 || cols <= 0)
        return std::numeric_limits<double>::quiet_NaN();
    const size_t count = elementCount(rows, cols);
    double value = data[0];
    for (size_t i = 1; i < count; ++i)
        if (data[i] > value)
            value = data[i];
    return value;
}

double CMatrix::getMin() const
{
    if (!data || rows <= 0 || cols <= 0)
        return std::numeric_limits<double>::quiet_NaN();
    const size_t count = elementCount(rows, cols);
    double value = data[0];
    for (size_t i = 1; i < count; ++i)
        if (data[i] < value)
            value = data[i];
    return value;
}

double CMatrix::getSum() const
{
    double sum = 0.0;
    if (!data || rows <= 0 || cols <= 0)
        return sum;
    const size_t count = elementCount(rows, cols);
    for (size_t i = 0; i < count; ++i)
        sum += data[i];
    return sum;
}

CMatrix& CMatrix::operator*=(double factor)
{
    if (data) {
        const size_t count = elementCount(rows, cols);
        for (size_t i = 0; i < count; ++i)
            data[i] *= factor;
    }
    return *this;
}

CMatrix& CMatrix::operator/=(double divisor)
{
    if (data) {
        const size_t count = elementCount(rows, cols);
        for (size_t i = 0; i < count; ++i)
            data[i] /= divisor;
    }
    return *this;
}

CMatrix* CMatrix::convolve(const CMatrix& input, const CMatrix& kernel, CMatrix* out)
{
    if (!input.data || !kernel.data)
        return out;
    if (out == &input || out == &kernel) {
        // Every element is set while the input and kernel are still read: compute aside first.
        CMatrix temp;
        convolve(input, kernel, &temp);
        *out = std::move(temp);
        return out;
    }
    CMatrix* result = prepareOutput(out, input.rows, input.cols);
    if (!result || !result->data || result->rows != input.rows || result->cols != input.cols)
        return result;
    correlate(input, kernel, result->data);
    return result;
}

void CMatrix::convolveWith(const CMatrix& kernel)
{
    if (!data || !kernel.data)
        return;
    double* block = static_cast<double*>(std::malloc(sizeof(double) * elementCount(rows, cols)));
    if (!block) {
        reportOutOfMemory();
        return;
    }
    correlate(*this, kernel, block);
    std::free(data);
    data = block;
}

void CMatrix::convolveWithFft(const CMatrix&)
{
}

CMatrix* CMatrix::convolveSeparable(const CMatrix& input, const CMatrix& first,
                                    const CMatrix& second, CMatrix* out)
{
    if (!input.data || !first.data)
        return out;
    if (!second.data)
        return convolve(input, first, out);
    if (out == &input || out == &first || out == &second) {
        CMatrix temp;
        convolveSeparable(input, first, second, &temp);
        *out = std::move(temp);
        return out;
    }
    CMatrix* result = prepareOutput(out, input.rows, input.cols);
    if (!result || !result->data || result->rows != input.rows || result->cols != input.cols)
        return result;
    // Without room for the ring, the element by element form, which needs no memory: the
    // intermediate matrix of the two passes one after the other could not be had either.
    if (!correlateTwice(input, first, second, result->data))
        correlateTwicePlain(input, first, second, result->data);
    return result;
}

bool CMatrix::setVectorPath(VectorPath path)
{
    switch (path) {
    case VP_AUTO:
    case VP_BASELINE:
        forcedPath = path;
        return true;
    case VP_AVX2:
        if (bestPath() != VP_AVX2)
            return false;
        forcedPath = path;
        return true;
    }
    return false;
}

VectorPath CMatrix::vectorPath()
{
    return currentPath();
}

void CMatrix::print()
{
    // A stream over a string grows it, and Qt reports exhausted memory by throwing: the text then
    // ends where it stopped, and aout is still returned to its default format.
    try {
        for (int s = 0, e = 0; s < cols; s = e) {
            e = s + std::min(6, cols - s);
            aout << "Columns " << s << " to " << e - 1 << ":" << Qt::endl;
            aout << Qt::fixed;
            if (data) {
                for (int r = 0; r < rows; ++r) {
                    const double* row = data + static_cast<size_t>(r) * cols;
                    for (int c = s; c < e; ++c)
                        aout << row[c] << " ";
                    aout << Qt::endl;
                }
            }
            aout << Qt::endl << Qt::reset;
        }
    } catch (const std::bad_alloc&) {
        aout.reset();
    }
}

int CMatrix::saveToMatFile(QString fileName, QByteArray name)
{
    // The name's length field, which counts the terminating zero, is a signed 32-bit integer.
    if (name.size() >= static_cast<qsizetype>(INT32_MAX))
        return -2;
    const size_t count = (data && rows > 0 && cols > 0) ? elementCount(rows, cols) : 0;
    const size_t nameBytes = static_cast<size_t>(name.size()) + 1;
    const size_t elementBytes = 8 * count;   // below PTRDIFF_MAX: the block itself was allocated
    if (elementBytes > static_cast<size_t>(PTRDIFF_MAX) - 20 - nameBytes)
        return -2;
    const size_t size = 20 + nameBytes + elementBytes;

    // A plain block, wrapped without a copy: QByteArray itself would throw when memory runs out.
    char* block = static_cast<char*>(std::malloc(size));
    if (!block) {
        reportOutOfMemory();
        return -2;
    }
    char* p = block;
    p = putInt32(p, 0);   // little-endian IEEE doubles, a full numeric matrix
    p = putInt32(p, rows);
    p = putInt32(p, cols);
    p = putInt32(p, 0);   // no imaginary part
    p = putInt32(p, static_cast<qint32>(nameBytes));
    if (!name.isEmpty())
        std::memcpy(p, name.constData(), static_cast<size_t>(name.size()));
    p += name.size();
    *p++ = '\0';
    // The elements column by column: the file's order is the transpose of the block's.
    for (int c = 0; count && c < cols; ++c)
        for (int r = 0; r < rows; ++r)
            p = putDouble(p, data[static_cast<size_t>(r) * cols + c]);

    const int result = CFileWriter::writeFile(
        fileName, QByteArray::fromRawData(block, static_cast<qsizetype>(size)));
    std::free(block);
    return result;
}
