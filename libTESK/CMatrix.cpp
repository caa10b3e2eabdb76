#include "CMatrix.h"

#include "CFileWriter.h"
#include "global.h"

#include <QtEndian>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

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

// The correlation sum of one output element, exactly in the documented order. The window bounds
// are formed in 64 bits: i + kernel rows can pass INT_MAX for a long column kernel.
inline double correlateAt(const CMatrix& a, const CMatrix& k, int i, int j)
{
    const int64_t m = a.rows, n = a.cols, kr = k.rows, kc = k.cols;
    const int64_t cy = (kr - 1) / 2, cx = (kc - 1) / 2;
    const int64_t r0 = std::max<int64_t>(0, i - cy);
    const int64_t r1 = std::min<int64_t>(i + kr - cy - 1, m - 1);
    const int64_t c0 = std::max<int64_t>(0, j - cx);
    const int64_t c1 = std::min<int64_t>(j + kc - cx - 1, n - 1);
    const int64_t width = c1 - c0 + 1;
    double sum = 0.0;
    for (int64_t r = r0; r <= r1; ++r) {
        const double* krow = k.data + (r - i + cy) * kc + (c0 - j + cx);
        const double* arow = a.data + r * n + c0;
        for (int64_t c = 0; c < width; ++c)
            sum += krow[c] * arow[c];
    }
    return sum;
}

// Fills `dst` (m x n, distinct from both inputs) with the correlation of a with k.
void correlate(const CMatrix& a, const CMatrix& k, double* dst)
{
    for (int i = 0; i < a.rows; ++i)
        for (int j = 0; j < a.cols; ++j)
            dst[static_cast<size_t>(i) * a.cols + j] = correlateAt(a, k, i, j);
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

void CMatrix::print()
{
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
