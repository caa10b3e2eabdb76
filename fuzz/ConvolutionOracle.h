// The convolution written as plainly as possible: for every output element, the products of the
// kernel with the input elements it covers, summed from +0.0 kernel row by kernel row, left to
// right; input positions outside the matrix are skipped. The anchor is ((kr - 1) / 2, (kc - 1) / 2).
#ifndef TESK_FUZZ_CONVOLUTIONORACLE_H
#define TESK_FUZZ_CONVOLUTIONORACLE_H

#include <libTESK/CMatrix.h>

inline void convolutionOracle(const CMatrix& a, const CMatrix& k, CMatrix& out)
{
    out.resize(a.rows, a.cols);
    const int cy = (k.rows - 1) / 2, cx = (k.cols - 1) / 2;
    for (int i = 0; i < a.rows; ++i)
        for (int j = 0; j < a.cols; ++j) {
            double sum = 0.0;
            for (int u = 0; u < k.rows; ++u)
                for (int v = 0; v < k.cols; ++v) {
                    const int r = i + u - cy, c = j + v - cx;
                    if (r >= 0 && r < a.rows && c >= 0 && c < a.cols)
                        sum += k.data[u * k.cols + v] * a.data[r * a.cols + c];
                }
            out.data[i * a.cols + j] = sum;
        }
}

#endif
