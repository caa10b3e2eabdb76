// Plain references and small instruments for the tests of the filters and their cache: matrices
// from values, the one-dimensional correlation and the Gaussian taps computed the obvious way,
// and a filter and key that count their destructions. Nothing here calls the library's filtering.
//
//     auto input = randomMatrix(8, 6, 21);
//     const std::vector<double> k = referenceGauss(2.0);
//     const std::vector<double> expected =
//         correlate1d(correlate1d(elements(*input), 8, 6, k, true), 8, 6, k, false);
#ifndef TESK_TESTS_FILTERREFERENCE_H
#define TESK_TESTS_FILTERREFERENCE_H

#include <libTESK/CFilter.h>
#include <libTESK/CMatrix.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

inline std::unique_ptr<CMatrix> makeMatrix(int rows, int cols, const std::vector<double>& values)
{
    auto m = std::make_unique<CMatrix>(rows, cols);
    for (int i = 0; i < rows * cols; ++i)
        m->data[i] = values[i];
    return m;
}

inline std::unique_ptr<CMatrix> randomMatrix(int rows, int cols, unsigned seed)
{
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> value(-128.0, 128.0);
    auto m = std::make_unique<CMatrix>(rows, cols);
    for (int i = 0; i < rows * cols; ++i)
        m->data[i] = value(engine);
    return m;
}

inline std::vector<double> elements(const CMatrix& m)
{
    if (!m.data)
        return {};
    return std::vector<double>(m.data, m.data + m.rows * m.cols);
}

// Reference correlation of a row-major rows x cols block with a centred 1-D kernel of odd length,
// along columns (down the rows) or along rows; taps outside the block contribute nothing.
// Each sum starts at 0 and adds the taps from the first to the last, as the library does.
inline std::vector<double> correlate1d(const std::vector<double>& a, int rows, int cols,
                                const std::vector<double>& k, bool downColumns)
{
    const int half = static_cast<int>(k.size()) / 2;
    std::vector<double> out(a.size());
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            double sum = 0.0;
            for (int u = 0; u < static_cast<int>(k.size()); ++u) {
                const int r = downColumns ? i + u - half : i;
                const int c = downColumns ? j : j + u - half;
                if (r < 0 || r >= rows || c < 0 || c >= cols)
                    continue;
                sum += k[u] * a[r * cols + c];
            }
            out[i * cols + j] = sum;
        }
    }
    return out;
}

// The Gaussian weights straight from the formula.
inline std::vector<double> referenceGauss(double t)
{
    const int d = std::max(1, static_cast<int>(std::ceil(3.0 * std::sqrt(t))));
    std::vector<double> k(2 * d + 1);
    if (t == 0.0) {
        k = {0.0, 1.0, 0.0};
        return k;
    }
    double sum = 0.0;
    for (int i = 0; i <= 2 * d; ++i) {
        const double offset = i - d;
        k[i] = std::exp(-(offset * offset) / (2.0 * t));
        sum += k[i];
    }
    for (double& w : k)
        w /= sum;
    return k;
}

// A key that counts its destructions, to see that the whole key is released through a base pointer.
struct CountingKey : CGaussianFilterInfo
{
    int* deaths;
    CountingKey(double scale, int* deaths) : CGaussianFilterInfo(scale), deaths(deaths) {}
    ~CountingKey() override { ++*deaths; }
};

// A filter that counts its destructions and owns a counting key.
struct CountingFilter : CFilter
{
    int* deaths;
    CountingFilter(double scale, int* filterDeaths, int* keyDeaths)
        : CFilter(new CountingKey(scale, keyDeaths)), deaths(filterDeaths)
    {
    }
    ~CountingFilter() override { ++*deaths; }
    CMatrix* apply(const CMatrix&, CMatrix* out) const override { return out; }
};

#endif
