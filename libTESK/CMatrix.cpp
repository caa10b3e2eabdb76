#include "CMatrix.h"

#include "global.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace {

// An element count that fits an int, for dimensions that are not negative.
bool validSize(int rows, int cols)
{
    if (rows < 0 || cols < 0)
        return false;
    return rows == 0 || cols <= INT_MAX / rows;
}

void reportBadSize()
{
    aout << "ERROR: Incorrect sie of a matrix!" << Qt::endl;
}

void reportOutOfMemory()
{
    aout << "ERROR: Out of memory!" << Qt::endl;
}

// Prepares an output to rows x cols as every producing method does.
CMatrix* prepareOutput(CMatrix* out, int rows, int cols)
{
    if (!out)
        return new CMatrix(rows, cols);
    if (out->rows != rows || out->cols != cols)
        out->resize(rows, cols);
    return out;
}

// The correlation sum of one output element, exactly in the documented order.
inline double correlateAt(const CMatrix& a, const CMatrix& k, int i, int j)
{
    const int m = a.rows, n = a.cols;
    const int cy = (k.rows - 1) / 2, cx = (k.cols - 1) / 2;
    const int r0 = std::max(0, i - cy);
    const int r1 = std::min(i + k.rows - cy - 1, m - 1);
    const int c0 = std::max(0, j - cx);
    const int c1 = std::min(j + k.cols - cx - 1, n - 1);
    double sum = 0.0;
    for (int r = r0; r <= r1; ++r) {
        const double* krow = k.data + static_cast<long>(r - i + cy) * k.cols + (c0 - j + cx);
        const double* arow = a.data + static_cast<long>(r) * n + c0;
        for (int c = 0; c <= c1 - c0; ++c)
            sum += krow[c] * arow[c];
    }
    return sum;
}

// Fills `dst` (m x n, distinct from both inputs) with the correlation of a with k.
void correlate(const CMatrix& a, const CMatrix& k, double* dst)
{
    for (int i = 0; i < a.rows; ++i)
        for (int j = 0; j < a.cols; ++j)
            dst[static_cast<long>(i) * a.cols + j] = correlateAt(a, k, i, j);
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
        data = static_cast<double*>(std::malloc(sizeof(double) * static_cast<size_t>(rows) * cols));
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
    void* block = std::realloc(data, sizeof(double) * static_cast<size_t>(rows) * cols);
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
    if (result->data && data && result->rows == rows && result->cols == cols)
        std::memcpy(result->data, data, sizeof(double) * static_cast<size_t>(rows) * cols);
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
    if (!result->data || !data || result->rows != cols || result->cols != rows)
        return result;
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            result->data[static_cast<long>(j) * rows + i] = data[static_cast<long>(i) * cols + j];
    return result;
}

double CMatrix::getMax() const
{
    if (!data || rows <= 0 || cols <= 0)
        return std::numeric_limits<double>::quiet_NaN();
    const long count = static_cast<long>(rows) * cols;
    double value = data[0];
    for (long i = 1; i < count; ++i)
        if (data[i] > value)
            value = data[i];
    return value;
}

double CMatrix::getMin() const
{
    if (!data || rows <= 0 || cols <= 0)
        return std::numeric_limits<double>::quiet_NaN();
    const long count = static_cast<long>(rows) * cols;
    double value = data[0];
    for (long i = 1; i < count; ++i)
        if (data[i] < value)
            value = data[i];
    return value;
}

double CMatrix::getSum() const
{
    double sum = 0.0;
    if (!data || rows <= 0 || cols <= 0)
        return sum;
    const long count = static_cast<long>(rows) * cols;
    for (long i = 0; i < count; ++i)
        sum += data[i];
    return sum;
}

CMatrix& CMatrix::operator*=(double factor)
{
    if (data) {
        const long count = static_cast<long>(rows) * cols;
        for (long i = 0; i < count; ++i)
            data[i] *= factor;
    }
    return *this;
}

CMatrix& CMatrix::operator/=(double divisor)
{
    if (data) {
        const long count = static_cast<long>(rows) * cols;
        for (long i = 0; i < count; ++i)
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
    if (!result->data || result->rows != input.rows || result->cols != input.cols)
        return result;
    correlate(input, kernel, result->data);
    return result;
}

void CMatrix::convolveWith(const CMatrix& kernel)
{
    if (!data || !kernel.data)
        return;
    double* block = static_cast<double*>(std::malloc(sizeof(double) * static_cast<size_t>(rows) * cols));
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

// print() and saveToMatFile() follow.
