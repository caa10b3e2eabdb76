// The histogram's per-pixel keys: each descriptor output quantised into its bin and the bins
// joined into one key, most significant digit first. Written once over the lane types and
// compiled once per instruction set by vector_kernels_body.h. Internal: not installed.
//
//     vectorKernels().rowKeys(quantisers, count, r * cols, width, keys);   // one row's keys
//
// Preconditions: `count` >= 1 quantisers, each reading `width` doubles from data + offset.
#ifndef LIBTESK_HISTOGRAM_KEYS_H
#define LIBTESK_HISTOGRAM_KEYS_H

#include "vector_lanes.h"

#include <QtGlobal>

namespace tesk_detail __attribute__((visibility("hidden"))) {

// Everything the per-pixel quantisation of one descriptor needs, computed once per histogram.
struct Quantiser
{
    const double* data;   // first counted element of the output
    double min;
    double factor;
    double top;           // bins - 1, the largest index, as a double
    int bins;
};

// The clamp happens in floating point so that the conversion only ever sees 0 .. bins - 1:
// a NaN fails `t >= 0.0` and lands in bin 0, and no double beyond the int range is converted.
TESK_INLINE int binIndex(double value, double min, double factor, double top)
{
    double t = (value - min) * factor;
    t = t >= 0.0 ? t : 0.0;
    t = t <= top ? t : top;
    return static_cast<int>(t);
}

// The keys of columns from .. width - 1 of one row, one pixel at a time.
TESK_INLINE void rowKeysPlain(const Quantiser* quantisers, int n, qint64 offset, int from, int width,
                             int* keys)
{
    {
        const Quantiser& q = quantisers[n - 1];
        const double* values = q.data + offset;
        for (int c = from; c < width; ++c)
            keys[c] = binIndex(values[c], q.min, q.factor, q.top);
    }
    for (int i = n - 2; i >= 0; --i) {
        const Quantiser& q = quantisers[i];
        const double* values = q.data + offset;
        const int bins = q.bins;
        for (int c = from; c < width; ++c)
            keys[c] = keys[c] * bins + binIndex(values[c], q.min, q.factor, q.top);
    }
}

// binIndex on the L pixels at `values`: D holds L doubles, I the L ints they truncate to. Every
// lane performs binIndex's operations on its own pixel, but for the clamps, which take the form
// of a single maximum and minimum instruction: `t > 0 ? t : 0` differs from binIndex's `t >= 0`
// only for t = -0.0, which becomes +0.0, and both truncate to index 0; at t = top either gives
// top. So the indices are the same.
template <typename D, typename I>
TESK_INLINE void binIndices(I& indices, const double* values, const Quantiser& q)
{
    D v, top;
    loadLanes(v, values);
    broadcastLanes(top, q.top);
    const D zero = {};
    D t = (v - q.min) * q.factor;
    t = t > zero ? t : zero;
    t = t < top ? t : top;
    indices = __builtin_convertvector(t, I);
}

// The keys of one row, L pixels at a time, the last few by rowKeysPlain.
template <typename D, typename I>
TESK_INLINE void rowKeysSpan(const Quantiser* q, int n, qint64 offset, int width, int* keys)
{
    constexpr int L = sizeof(D) / sizeof(double);
    int c = 0;
    // Compared as c <= width - L: c + L would pass INT_MAX on a row of nearly INT_MAX columns.
    for (; c <= width - L; c += L) {
        I key;
        binIndices<D, I>(key, q[n - 1].data + offset + c, q[n - 1]);
        for (int i = n - 2; i >= 0; --i) {
            I index;
            binIndices<D, I>(index, q[i].data + offset + c, q[i]);
            key = key * q[i].bins + index;
        }
        storeLanes(keys + c, key);
    }
    rowKeysPlain(q, n, offset, c, width, keys);
}

} // namespace tesk_detail

#endif
