// The correlation spans: the inner loops of every correlation pass, written once over the lane
// type V and compiled once per instruction set by vector_kernels_body.h. Internal: not installed.
//
//     rowSpan<Lanes4, 8, false>(src, k, taps, dst, count, nullptr);   // sum of k[v] * src[j + v]
//
// Every output element is a sum formed from +0.0 by adding its products kernel row by kernel
// row, left to right. The spans keep exactly that: they work across output columns, one vector
// lane per output element, so each lane performs the same multiplications and additions in the
// same order as the plain loop (vector arithmetic rounds lane by lane like the scalar
// operations; the library is compiled without contraction into fused multiply-adds).
// Preconditions: every address a span reads or writes lies inside the caller's rows.
#ifndef LIBTESK_CORRELATION_SPANS_H
#define LIBTESK_CORRELATION_SPANS_H

#include "vector_lanes.h"

#include <cstddef>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tesk_detail __attribute__((visibility("hidden"))) {

// acc += k * (the vector at p).
template <typename V>
TESK_INLINE void addProduct(V& acc, double k, const double* p)
{
    V x;
    loadLanes(x, p);
    acc += k * x;
}

// The finished sums of a span times its factor when the span is Scaled (`factor` is then not
// null): the product a later pass over the stored sums would form, while they are still in
// registers. `f` holds the factor in every lane. Spans are compiled with and without the factor,
// so that the unscaled ones carry neither the test nor the vector.
template <bool Scaled, typename V>
TESK_INLINE void storeSums(double* p, const V& acc, const V& f)
{
    if constexpr (Scaled)
        storeLanes(p, acc * f);
    else
        storeLanes(p, acc);
}

template <bool Scaled>
TESK_INLINE void storeSum(double* p, double sum, const double* factor)
{
    if constexpr (Scaled)
        *p = sum * *factor;
    else
        *p = sum;
}

template <typename V>
TESK_INLINE void factorLanes(V& f, const double* factor)
{
    broadcastLanes(f, factor ? *factor : 1.0);
}

// dst[j] = sum over v < taps of k[v] * src[j + v], for 0 <= j < count: blocks of B vectors,
// then single vectors, then single elements; each sum then times *factor when Scaled.
template <typename V, int B, bool Scaled>
TESK_INLINE void rowSpan(const double* src, const double* k, int taps, double* dst, ptrdiff_t count,
                         const double* factor)
{
    constexpr int L = sizeof(V) / sizeof(double);
    V f;
    factorLanes(f, factor);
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
            storeSums<Scaled>(dst + j + L * b, acc[b], f);
    }
    for (; j + L <= count; j += L) {
        V acc = V{};
        for (int v = 0; v < taps; ++v)
            addProduct(acc, k[v], src + j + v);
        storeSums<Scaled>(dst + j, acc, f);
    }
    for (; j < count; ++j) {
        double sum = 0.0;
        for (int v = 0; v < taps; ++v)
            sum += k[v] * src[j + v];
        storeSum<Scaled>(dst + j, sum, factor);
    }
}

// x = the eight lanes of lo from lane S on, followed by the first S lanes of hi: the vector S
// doubles into lo when hi follows lo in memory. An exact copy of those doubles.
template <int S, typename V>
TESK_INLINE void shiftedLanes(V& x, const V& lo, const V& hi)
{
#if defined(__clang__)
    x = __builtin_shufflevector(lo, hi, S, S + 1, S + 2, S + 3, S + 4, S + 5, S + 6, S + 7);
#else
    typedef long long Index __attribute__((vector_size(sizeof(V))));
    x = __builtin_shuffle(lo, hi, Index{S, S + 1, S + 2, S + 3, S + 4, S + 5, S + 6, S + 7});
#endif
}

// acc[b] += kv * (the eight doubles at p + S + 8b) for b < B, where p starts a line and line[b]
// holds the line at p + 8b for 0 < b < B - 1. Odd blocks but the last shift their vector out of
// two lines in registers, the others read it: a 64-byte vector straddles two lines unless it
// starts one, and such a read costs two, so the reads and the shifts share the work. With
// S = 4 the reads come from `twin`, the copy half a line further on, where they start a line.
template <int S, int B, typename V>
TESK_INLINE void addShiftedTap(V* acc, const V* line, const double* p, const double* twin, double kv)
{
    for (int b = 0; b < B; ++b) {
        V x;
        if ((b & 1) && b + 1 < B)
            shiftedLanes<S>(x, line[b], line[b + 1]);
        else
            loadLanes(x, (S == 4 ? twin : p) + S + 8 * b);
        acc[b] += kv * x;
    }
}

// rowSpan over a row held twice, `twin` 32 bytes further into its 64-byte line than `src` (which
// starts a line). With 32-byte vectors every vector is read from the copy in which it does not
// straddle two lines. A 64-byte vector fits one line only where it starts one, which the twin
// offers for every fourth double: those are read there, and the others read or shifted out of
// whole lines (see addShiftedTap). A 16-byte vector straddles two lines only one time in eight,
// so a set without `readsTwin` reads the first copy alone. The values, and so the sums, are
// those of rowSpan over `src`.
template <typename V, int B, bool readsTwin, bool Scaled>
TESK_INLINE void rowSpanTwin(const double* src, const double* twin, const double* k, int taps,
                             double* dst, ptrdiff_t count, const double* factor)
{
    constexpr int L = sizeof(V) / sizeof(double);
    V f;
    factorLanes(f, factor);
    if constexpr (!readsTwin) {
        (void)twin;
        (void)f;
        rowSpan<V, B, Scaled>(src, k, taps, dst, count, factor);
    } else if constexpr (L == 8) {
        static_assert(B >= 3, "the blocks between the first and the last shift their vectors");
        ptrdiff_t j = 0;
        for (; j + L * B <= count; j += L * B) {
            V acc[B];
            for (int b = 0; b < B; ++b)
                acc[b] = V{};
            // Taps 8q .. 8q + 7 read the lines from src + j + 8q on: each tap adds its products
            // in turn, so every sum still adds its taps in increasing order.
#pragma GCC unroll 1
            for (int q = 0; 8 * q < taps; ++q) {
                const ptrdiff_t at = j + 8 * ptrdiff_t(q);
                V line[B];
                for (int b = 1; b + 1 < B; ++b)
                    loadLanes(line[b], src + at + L * b);
                const double* kq = k + 8 * q;
                const int left = taps - 8 * q;
                addShiftedTap<0, B>(acc, line, src + at, twin + at, kq[0]);
                if (left > 1)
                    addShiftedTap<1, B>(acc, line, src + at, twin + at, kq[1]);
                if (left > 2)
                    addShiftedTap<2, B>(acc, line, src + at, twin + at, kq[2]);
                if (left > 3)
                    addShiftedTap<3, B>(acc, line, src + at, twin + at, kq[3]);
                if (left > 4)
                    addShiftedTap<4, B>(acc, line, src + at, twin + at, kq[4]);
                if (left > 5)
                    addShiftedTap<5, B>(acc, line, src + at, twin + at, kq[5]);
                if (left > 6)
                    addShiftedTap<6, B>(acc, line, src + at, twin + at, kq[6]);
                if (left > 7)
                    addShiftedTap<7, B>(acc, line, src + at, twin + at, kq[7]);
            }
            for (int b = 0; b < B; ++b)
                storeSums<Scaled>(dst + j + L * b, acc[b], f);
        }
        rowSpan<V, 1, Scaled>(src + j, k, taps, dst + j, count - j, factor);
    } else {
        static_assert(L == 4, "the twin offset is half a line: 32-byte or 64-byte vectors");
        ptrdiff_t j = 0;
        for (; j + L * B <= count; j += L * B) {
            V acc[B];
            for (int b = 0; b < B; ++b)
                acc[b] = V{};
            // j is a multiple of eight doubles: the vector at src + j + v + 4b starts
            // (v + 4b) mod 8 doubles into its line and straddles two lines from 5 on.
#pragma GCC unroll 1
            for (int v = 0; v < taps; ++v) {
                const double kv = k[v];
                const double* even = ((v & 7) > 4 ? twin : src) + j + v;
                const double* odd = (((v + 4) & 7) > 4 ? twin : src) + j + v;
                for (int b = 0; b < B; ++b)
                    addProduct(acc[b], kv, ((b & 1) ? odd : even) + L * b);
            }
            for (int b = 0; b < B; ++b)
                storeSums<Scaled>(dst + j + L * b, acc[b], f);
        }
        rowSpan<V, 1, Scaled>(src + j, k, taps, dst + j, count - j, factor);
    }
}

// dst[j] = sum over u < taps of k[u] * rows[u][j], for from <= j < count. Each block of output
// columns keeps its sums in registers while the input rows are read one after another.
template <typename V, int B, bool Scaled>
TESK_INLINE void columnSpanFrom(const double* const* rows, const double* k, int taps, double* dst,
                                ptrdiff_t from, ptrdiff_t count, const double* factor)
{
    constexpr int L = sizeof(V) / sizeof(double);
    V f;
    factorLanes(f, factor);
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
            storeSums<Scaled>(dst + j + L * b, acc[b], f);
    }
    for (; j + L <= count; j += L) {
        V acc = V{};
        for (int u = 0; u < taps; ++u)
            addProduct(acc, k[u], rows[u] + j);
        storeSums<Scaled>(dst + j, acc, f);
    }
    for (; j < count; ++j) {
        double sum = 0.0;
        for (int u = 0; u < taps; ++u)
            sum += k[u] * rows[u][j];
        storeSum<Scaled>(dst + j, sum, factor);
    }
}

template <typename V, int B, bool Scaled>
TESK_INLINE void columnSpan(const double* const* rows, const double* k, int taps, double* dst,
                            ptrdiff_t count, const double* factor)
{
    columnSpanFrom<V, B, Scaled>(rows, k, taps, dst, 0, count, factor);
}

// G consecutive output rows of a column pass of at least G - 1 taps whose windows all lie inside
// the input, with the taps also given spread over vectors (kv[u] holds k[u] in every lane, so
// each product reads its tap straight from memory):
// dst[q][j] = sum over u < taps of k[u] * rows[u + q][j]. Every input row read serves each of
// the G outputs it meets, which divides the reading by up to G; each output still adds its taps
// in increasing u. A nonzero `twin` also writes each output row `twin` doubles further on: the
// sums are still in registers, so the copy costs a store where a later block copy would read the
// row again. With Fetch, `aheadRows` names G rows the next group will read: each block asks for
// their lines at its columns, so that they arrive from memory while this group computes instead
// of when the next one first reads them (compiled apart, so that the loops without it stay as
// they were).
template <typename V, int G, int B, bool Scaled, bool Fetch>
TESK_INLINE void columnSpanGroup(const double* const* rows, const double* k, const V* kv,
                                 int taps, double* const* dstRows, ptrdiff_t twin, ptrdiff_t count,
                                 const double* factor, const double* const* aheadRows)
{
    constexpr int L = sizeof(V) / sizeof(double);
    V f;
    factorLanes(f, factor);
    // Held apart from the caller's array: a vector store may alias anything, which would make
    // every store reload the row addresses.
    double* dst[G];
    for (int q = 0; q < G; ++q)
        dst[q] = dstRows[q];
    const double* ahead[G];
    for (int q = 0; q < G; ++q)
        ahead[q] = Fetch ? aheadRows[q] : nullptr;
    ptrdiff_t j = 0;
    for (; j + L * B <= count; j += L * B) {
        if constexpr (Fetch)
            for (int q = 0; q < G; ++q)
                for (int c = 0; c < L * B; c += 8)
                    __builtin_prefetch(ahead[q] + j + c, 0, 3);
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
        if constexpr (Scaled)
            for (int q = 0; q < G; ++q)
                for (int b = 0; b < B; ++b)
                    acc[q][b] *= f;
        for (int q = 0; q < G; ++q)
            for (int b = 0; b < B; ++b)
                storeLanes(dst[q] + j + L * b, acc[q][b]);
        if (twin != 0)
            for (int q = 0; q < G; ++q)
                for (int b = 0; b < B; ++b)
                    storeLanes(dst[q] + twin + j + L * b, acc[q][b]);
    }
    for (int q = 0; q < G; ++q) {
        columnSpanFrom<V, 1, Scaled>(rows + q, k, taps, dst[q], j, count, factor);
        if (twin != 0 && j < count)
            std::memcpy(dst[q] + twin + j, dst[q] + j, sizeof(double) * size_t(count - j));
    }
}

// dst[j] = sum over t < kernelRows, v < kc of k[t * kc + v] * rows[t][j + v], for 0 <= j < count.
template <typename V, int B, bool Scaled>
TESK_INLINE void planeSpan(const double* const* rows, const double* k, int kernelRows, int kc,
                           double* dst, ptrdiff_t count, const double* factor)
{
    constexpr int L = sizeof(V) / sizeof(double);
    V f;
    factorLanes(f, factor);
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
            storeSums<Scaled>(dst + j + L * b, acc[b], f);
    }
    for (; j < count; ++j) {
        double sum = 0.0;
        for (int t = 0; t < kernelRows; ++t)
            for (int v = 0; v < kc; ++v)
                sum += k[static_cast<ptrdiff_t>(t) * kc + v] * rows[t][j + v];
        storeSum<Scaled>(dst + j, sum, factor);
    }
}

// out = the L bytes at p as doubles, each exactly. Compilers widen bytes to doubles one lane at a
// time even through int vectors, so the wide sets name their widening instructions; the
// baseline's two lanes are converted one at a time. Called only from the functions of the set
// (the target of an intrinsic must be the caller's).
static TESK_INLINE void widenBytes(Lanes2& out, const unsigned char* p)
{
    out = Lanes2{static_cast<double>(p[0]), static_cast<double>(p[1])};
}
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) static TESK_INLINE void widenBytes(Lanes4& out, const unsigned char* p)
{
    int word;
    std::memcpy(&word, p, sizeof word);
    out = __builtin_convertvector(reinterpret_cast<IntLanes4>(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(word))), Lanes4);
}
__attribute__((target("avx512f"))) static TESK_INLINE void widenBytes(Lanes8& out, const unsigned char* p)
{
    const __m128i quad = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    out = __builtin_convertvector(reinterpret_cast<IntLanes8>(_mm256_cvtepu8_epi32(quad)), Lanes8);
}
#endif

} // namespace tesk_detail

#endif
