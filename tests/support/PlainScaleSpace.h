// A plain, independent computation of the pipeline for the tests to compare the library with:
// intensity from the bytes, a two-dimensional Gaussian kernel built from the formula, naive
// zero-padded correlation, derivatives from their difference formulas, quantisation with the
// histogram's clamping, and the joint key. Nothing here calls the library.
//
//     PlainGrid l = plainIntensity(bytes, width, height, true);
//     PlainGrid lx = plainDescriptor(l, {1, 0, -128, 128, 2.0, 16});
//     std::map<int, double> counts = plainHistogram({lx}, {{1, 0, -128, 128, 2.0, 16}}, 6);
#ifndef TESK_TESTS_PLAINSCALESPACE_H
#define TESK_TESTS_PLAINSCALESPACE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

struct PlainGrid
{
    int rows = 0;
    int cols = 0;
    std::vector<double> values;

    PlainGrid(int rows, int cols) : rows(rows), cols(cols), values(static_cast<size_t>(rows) * cols, 0.0) {}
    double& operator()(int r, int c) { return values[static_cast<size_t>(r) * cols + c]; }
    double operator()(int r, int c) const { return values[static_cast<size_t>(r) * cols + c]; }
    // Zero outside the grid: the padding of the correlation.
    double padded(int r, int c) const
    {
        return (r < 0 || c < 0 || r >= rows || c >= cols) ? 0.0 : (*this)(r, c);
    }
};

// Pixel bytes, row by row, three per pixel for colour: intensity is the mean of the three.
inline PlainGrid plainIntensity(const std::vector<unsigned char>& bytes, int width, int height, bool rgb)
{
    PlainGrid l(height, width);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const size_t i = static_cast<size_t>(y) * width + x;
            l(y, x) = rgb ? (bytes[3 * i] + bytes[3 * i + 1] + bytes[3 * i + 2]) / 3.0 : bytes[i];
        }
    return l;
}

// out(i, j) = sum over the kernel of K(u, v) * A(i + u - cy, j + v - cx), zero outside A.
inline PlainGrid plainCorrelate(const PlainGrid& a, const PlainGrid& k)
{
    const int cy = (k.rows - 1) / 2, cx = (k.cols - 1) / 2;
    PlainGrid out(a.rows, a.cols);
    for (int i = 0; i < a.rows; ++i)
        for (int j = 0; j < a.cols; ++j) {
            double sum = 0.0;
            for (int u = 0; u < k.rows; ++u)
                for (int v = 0; v < k.cols; ++v)
                    sum += k(u, v) * a.padded(i + u - cy, j + v - cx);
            out(i, j) = sum;
        }
    return out;
}

// The one-dimensional Gaussian of variance t: exp(-(i - d)^2 / (2t)) normalised to sum 1, with
// d = max(1, ceil(3 sqrt(t))); t = 0 is the identity 0 1 0.
inline std::vector<double> plainGaussianTaps(double t)
{
    const int d = std::max(1, static_cast<int>(std::ceil(3.0 * std::sqrt(t))));
    std::vector<double> taps(2 * d + 1, 0.0);
    if (t == 0.0) {
        taps[d] = 1.0;
        return taps;
    }
    double sum = 0.0;
    for (int i = 0; i <= 2 * d; ++i) {
        taps[i] = std::exp(-static_cast<double>((i - d) * (i - d)) / (2.0 * t));
        sum += taps[i];
    }
    for (double& tap : taps)
        tap /= sum;
    return taps;
}

// Smoothing with the full square kernel g(u) g(v), not as two passes.
inline PlainGrid plainSmooth(const PlainGrid& a, double t)
{
    const std::vector<double> g = plainGaussianTaps(t);
    const int n = static_cast<int>(g.size());
    PlainGrid k(n, n);
    for (int u = 0; u < n; ++u)
        for (int v = 0; v < n; ++v)
            k(u, v) = g[u] * g[v];
    return plainCorrelate(a, k);
}

// Central difference (next - previous) / 2 for order 1, previous - 2 current + next for order 2,
// as one 3 x 3 kernel; x along the columns, y along the rows.
inline PlainGrid plainDerivative(const PlainGrid& a, int xOrder, int yOrder)
{
    auto taps = [](int order) {
        if (order == 1)
            return std::vector<double>{-0.5, 0.0, 0.5};
        if (order == 2)
            return std::vector<double>{1.0, -2.0, 1.0};
        return std::vector<double>{0.0, 1.0, 0.0};
    };
    const std::vector<double> tx = taps(xOrder), ty = taps(yOrder);
    PlainGrid k(3, 3);
    for (int u = 0; u < 3; ++u)
        for (int v = 0; v < 3; ++v)
            k(u, v) = ty[u] * tx[v];
    return plainCorrelate(a, k);
}

struct PlainDescriptor
{
    int xOrder;   // 0 and 0 for the smoothed intensity itself
    int yOrder;
    double min;
    double max;
    double scale;
    int bins;
};

// The smoothed intensity's derivative, scale-normalised by t^(n/2) for a total order n.
inline PlainGrid plainDescriptor(const PlainGrid& intensity, const PlainDescriptor& d)
{
    PlainGrid out = plainSmooth(intensity, d.scale);
    const int order = d.xOrder + d.yOrder;
    if (order == 0)
        return out;
    out = plainDerivative(out, d.xOrder, d.yOrder);
    const double factor = std::pow(d.scale, order / 2.0);
    for (double& value : out.values)
        value *= factor;
    return out;
}

// The bin of a value: (v - min) (bins - 2^-52) / (max - min), truncated, then clamped into
// 0 .. bins - 1; a NaN falls into bin 0.
inline int plainBin(double value, double min, double max, int bins)
{
    const double position = (value - min) * ((bins - std::ldexp(1.0, -52)) / (max - min));
    if (std::isnan(position))
        return 0;
    if (position <= 0.0)
        return 0;
    if (position >= bins - 1)
        return bins - 1;
    return static_cast<int>(position);
}

// Counts of the joint keys b_0 + bins_0 (b_1 + bins_1 (...)) over the pixels at least `border`
// from each edge.
inline std::map<int, double> plainHistogram(const std::vector<PlainGrid>& outputs,
                                            const std::vector<PlainDescriptor>& descriptors, int border)
{
    std::map<int, double> counts;
    const int rows = outputs.front().rows, cols = outputs.front().cols;
    for (int r = border; r < rows - border; ++r)
        for (int c = border; c < cols - border; ++c) {
            int key = 0;
            int weight = 1;
            for (size_t i = 0; i < descriptors.size(); ++i) {
                const PlainDescriptor& d = descriptors[i];
                key += weight * plainBin(outputs[i](r, c), d.min, d.max, d.bins);
                weight *= d.bins;
            }
            counts[key] += 1.0;
        }
    return counts;
}

// Reproducible pixel bytes: a smooth gradient with a disc and a band of noise, so that the
// derivatives spread over many bins and the zero padding at the edges pushes some out of range.
inline std::vector<unsigned char> plainTestPicture(int width, int height, bool rgb, std::uint32_t seed)
{
    std::mt19937 random(seed);
    const int channels = rgb ? 3 : 1;
    std::vector<unsigned char> bytes(static_cast<size_t>(width) * height * channels);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int ch = 0; ch < channels; ++ch) {
                int v = (x * 200) / width + (y * 40) / height + 10 * ch;
                const int dx = x - width / 2, dy = y - height / 2;
                if (dx * dx + dy * dy < (width * width) / 16)
                    v = 230 - v / 2;
                if (y % 7 < 3)
                    v += static_cast<int>(random() % 61) - 30;
                bytes[(static_cast<size_t>(y) * width + x) * channels + ch] =
                    static_cast<unsigned char>(std::clamp(v, 0, 255));
            }
    return bytes;
}

#endif
