// The correlation that CMatrix::convolve and convolveWith compute, written as plainly as possible,
// for comparing the library with it bit for bit (unit tests, benchmarks, fuzzing).
//
//     std::vector<double> expected = referenceCorrelation(input, kernel);
//     CMatrix* out = CMatrix::convolve(input, kernel);
//     EXPECT_TRUE(sameBits(expected, *out));
//
// For every output element (i, j): start from +0.0 and add K(u, v) * A(i + u - cy, j + v - cx)
// for u = 0 ... kr - 1 (outer) and v = 0 ... kc - 1 (inner), skipping positions outside A, with
// the anchor cy = (kr - 1) / 2, cx = (kc - 1) / 2. That is the same order as walking the clipped
// window row by row, left to right. Compile with -ffp-contract=off, as the library is.
#ifndef TESK_TESTS_CONVOLUTIONREFERENCE_H
#define TESK_TESTS_CONVOLUTIONREFERENCE_H

#include <libTESK/CMatrix.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

// Row-major m x n input `a`, row-major kr x kc kernel `k`; returns the row-major m x n result.
inline std::vector<double> referenceCorrelation(const double* a, int m, int n,
                                                const double* k, int kr, int kc)
{
    std::vector<double> out(static_cast<size_t>(m) * static_cast<size_t>(n));
    const long long cy = (kr - 1) / 2;
    const long long cx = (kc - 1) / 2;
    for (long long i = 0; i < m; ++i) {
        for (long long j = 0; j < n; ++j) {
            double sum = 0.0;
            for (long long u = 0; u < kr; ++u) {
                for (long long v = 0; v < kc; ++v) {
                    const long long r = i + u - cy;
                    const long long c = j + v - cx;
                    if (r < 0 || r >= m || c < 0 || c >= n)
                        continue;
                    sum += k[u * kc + v] * a[r * n + c];
                }
            }
            out[i * n + j] = sum;
        }
    }
    return out;
}

inline std::vector<double> referenceCorrelation(const CMatrix& a, const CMatrix& k)
{
    return referenceCorrelation(a.data, a.rows, a.cols, k.data, k.rows, k.cols);
}

// Bit-for-bit equality of doubles, except that any NaN equals any NaN (a NaN's payload is not part
// of the result).
inline bool sameBits(double x, double y)
{
    if (std::isnan(x) && std::isnan(y))
        return true;
    std::uint64_t bx, by;
    std::memcpy(&bx, &x, sizeof bx);
    std::memcpy(&by, &y, sizeof by);
    return bx == by;
}

// Index of the first element where `actual` (at least as long as `expected`) differs from
// `expected`, or -1 when all agree.
inline long long firstDifference(const std::vector<double>& expected, const double* actual)
{
    for (size_t i = 0; i < expected.size(); ++i)
        if (!sameBits(expected[i], actual[i]))
            return static_cast<long long>(i);
    return -1;
}

inline bool sameBits(const std::vector<double>& expected, const CMatrix& matrix)
{
    if (expected.size() != static_cast<size_t>(matrix.rows) * static_cast<size_t>(matrix.cols))
        return false;
    if (expected.empty())
        return true;
    return matrix.data && firstDifference(expected, matrix.data) < 0;
}

#endif
