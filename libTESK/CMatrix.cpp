/*
 * Manages a row-major heap block of doubles and runs copies, reductions, scaling and filtering
 * over it. The fields and the block change together: a block is released with the element count it
 * was obtained with, so rows and cols must still hold the old values at that moment. Functions
 * with an output parameter obtain their target through prepareOutput, then check its block and
 * shape before writing, because preparing it can fail. When the output is also an operand, the
 * result is formed in a temporary and moved in.
 */
#include "CMatrix.h"

#include "allocation.h"
#include "correlation.h"
#include "global.h"
#include "matrix_blocks.h"
#include "scaled_filtering.h"
#include "status_scope.h"
#include "vector_lanes.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

using tesk_detail::prepareOutput;
using tesk_detail::reportOutOfMemory;

namespace {

// Dimensions that are not negative and whose element count fits an int and whose byte count fits
// an allocation.
bool validSize(int rows, int cols)
{
    // Tested before the zero case, so 0 x -1 is refused rather than taken as empty.
    if (rows < 0 || cols < 0)
        return false;
    // Also keeps the division below from dividing by zero.
    if (rows == 0 || cols == 0)
        return true;
    // Dividing avoids the overflow that rows * cols could cause: for 50000 x 50000, INT_MAX /
    // 50000 is 42949, so the size is refused.
    if (cols > INT_MAX / rows)
        return false;
    const size_t count = static_cast<size_t>(rows) * static_cast<size_t>(cols);
    return count <= static_cast<size_t>(PTRDIFF_MAX) / sizeof(double);
}

// Both arguments must be non-negative, since a negative int would convert to a huge size_t.
size_t elementCount(int rows, int cols)
{
    return static_cast<size_t>(rows) * static_cast<size_t>(cols);
}

void reportBadSize()
{
    tesk_detail::Refusal(SC_BAD_SIZE) << "ERROR: Incorrect sie of a matrix!" << Qt::endl;
}

} // namespace


CMatrix::CMatrix()
    : data(nullptr), rows(0), cols(0)
{
}

// The fields stay 0 x 0 until the block is held, so a refused size or failed allocation leaves a
// consistent empty matrix. A size such as 0 x 5 is kept without a block and without a message,
// unlike in resize.
CMatrix::CMatrix(int rows, int cols)
    : data(nullptr), rows(0), cols(0)
{
    if (!validSize(rows, cols)) {
        reportBadSize();
        return;
    }
    if (rows != 0 && cols != 0) {
        data = tesk_detail::obtainBlock(elementCount(rows, cols));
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
    tesk_detail::releaseBlock(data, elementCount(rows, cols));
}

CMatrix::CMatrix(CMatrix&& other) noexcept
    : data(other.data), rows(other.rows), cols(other.cols)
{
    // Without this both destructors would release the same block.
    other.data = nullptr;
    other.rows = 0;
    other.cols = 0;
}

CMatrix& CMatrix::operator=(CMatrix&& other) noexcept
{
    // Self-assignment would otherwise release the block and then keep a pointer to it.
    if (this != &other) {
        tesk_detail::releaseBlock(data, elementCount(rows, cols));
        data = other.data;
        rows = other.rows;
        cols = other.cols;
        other.data = nullptr;
        other.rows = 0;
        other.cols = 0;
    }
    return *this;
}

void CMatrix::resize(int rows, int cols, CStatus* status)
{
    // The scope has to outlive the call below, so that what it reports reaches the status.
    const tesk_detail::StatusScope scope(status);
    resize(rows, cols);
}

void CMatrix::resize(int rows, int cols)
{
    // Returns silently even for a zero size the matrix already has; only a change to such a size
    // is reported.
    if (rows == this->rows && cols == this->cols)
        return;
    if (!validSize(rows, cols)) {
        tesk_detail::releaseBlock(data, elementCount(this->rows, this->cols));
        data = nullptr;
        this->rows = 0;
        this->cols = 0;
        reportBadSize();
        return;
    }
    // Unlike the refused sizes above, the requested dimensions are kept, so 0 x 5 stays 0 x 5, yet
    // it is still reported.
    if (rows == 0 || cols == 0) {
        tesk_detail::releaseBlock(data, elementCount(this->rows, this->cols));
        data = nullptr;
        this->rows = rows;
        this->cols = cols;
        reportBadSize();
        return;
    }
    // Equal counts do not return early: going from 3 x 4 to 4 x 3 also passes through here.
    double* block = tesk_detail::resizeBlock(data, elementCount(this->rows, this->cols),
                                             elementCount(rows, cols));
    // On failure the old block is still held by this matrix, so it is released with its old count
    // before the fields are cleared.
    if (!block) {
        tesk_detail::releaseBlock(data, elementCount(this->rows, this->cols));
        data = nullptr;
        this->rows = 0;
        this->cols = 0;
        reportOutOfMemory();
        return;
    }
    data = block;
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
    // The result has `rows` columns, hence the stride: in a 2 x 3 matrix, element (0, 2) at index
    // 2 moves to 2 * 2 + 0 = 4.
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            result->data[static_cast<size_t>(j) * rows + i] = data[static_cast<size_t>(i) * cols + j];
    return result;
}

// Comparisons with NaN are false, so a later NaN is skipped while a leading one stays: {1, NaN, 2}
// gives 2, {NaN, 1, 2} gives NaN. A matrix without elements gives NaN.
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
        // Dividing each element rounds once; multiplying by a reciprocal would round twice.
        for (size_t i = 0; i < count; ++i)
            data[i] /= divisor;
    }
    return *this;
}

CMatrix* CMatrix::convolve(const CMatrix& input, const CMatrix& kernel, CMatrix* out)
{
    return tesk_detail::convolveScaled(input, kernel, out, nullptr);
}

void CMatrix::convolveWith(const CMatrix& kernel)
{
    if (!data || !kernel.data)
        return;
    // The result needs its own block because the old elements are read throughout the filtering.
    // If it cannot be obtained, the matrix keeps its elements.
    double* block = tesk_detail::obtainBlock(elementCount(rows, cols));
    if (!block) {
        reportOutOfMemory();
        return;
    }
    tesk_detail::correlate(*this, kernel, block);
    // Released only after correlate has finished, which also covers a kernel that is this same
    // matrix. The shape is unchanged, so the fields stay.
    tesk_detail::releaseBlock(data, elementCount(rows, cols));
    data = block;
}

void CMatrix::convolveWithFft(const CMatrix&)
{
}

CMatrix* CMatrix::convolveSeparable(const CMatrix& input, const CMatrix& first,
                                    const CMatrix& second, CMatrix* out)
{
    return tesk_detail::convolveSeparableScaled(input, first, second, out, nullptr);
}

bool CMatrix::setVectorPath(VectorPath path)
{
    return tesk_detail::forceVectorPath(path);
}

VectorPath CMatrix::vectorPath()
{
    return tesk_detail::currentVectorPath();
}

namespace tesk_detail {

CMatrix* convolveScaled(const CMatrix& input, const CMatrix& kernel, CMatrix* out,
                        const double* factor)
{
    // With an operand missing, `out` is returned untouched, which is null if the caller passed
    // null.
    if (!input.data || !kernel.data)
        return out;
    if (out == &input || out == &kernel) {
        // Every element is set while the input and kernel are still read: compute aside first.
        CMatrix temp;
        // The temporary is neither operand, so this recursion goes one level deep.
        convolveScaled(input, kernel, &temp, factor);
        *out = std::move(temp);
        return out;
    }
    CMatrix* result = prepareOutput(out, input.rows, input.cols);
    if (!result || !result->data || result->rows != input.rows || result->cols != input.cols)
        return result;
    correlate(input, kernel, result->data, factor);
    return result;
}

CMatrix* convolveSeparableScaled(const CMatrix& input, const CMatrix& first,
                                 const CMatrix& second, CMatrix* out, const double* factor)
{
    if (!input.data || !first.data)
        return out;
    // Without a second kernel the work is a single pass with the first. An `out` equal to `second`
    // needs no temporary here, as `second` is not read again.
    if (!second.data)
        return convolveScaled(input, first, out, factor);
    if (out == &input || out == &first || out == &second) {
        CMatrix temp;
        convolveSeparableScaled(input, first, second, &temp, factor);
        *out = std::move(temp);
        return out;
    }
    CMatrix* result = prepareOutput(out, input.rows, input.cols);
    if (!result || !result->data || result->rows != input.rows || result->cols != input.cols)
        return result;
    correlateSeparable(input, first, second, result->data, factor);
    return result;
}

} // namespace tesk_detail
