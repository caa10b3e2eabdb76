// A dense row-major matrix of doubles: channels, scale-space samples, kernels and descriptor outputs.
//
//     CMatrix kernel(1, 3);
//     kernel.data[0] = -0.5; kernel.data[1] = 0.0; kernel.data[2] = 0.5;
//     CMatrix* dx = CMatrix::convolve(input, kernel);   // new matrix, the caller deletes it
//     dx->saveToMatFile("dx.mat", "dx");
//     delete dx;
//
// Element (r, c) is data[r * cols + c]. `data` is null exactly when the matrix has no storage
// (a zero dimension, or a refused size). The three fields are public and read directly by the rest
// of the library.
//
// Output parameter: every method that produces a matrix takes an optional `out`. When it is null a
// new matrix is returned and the caller owns it and deletes it; otherwise `out` is resized only if
// its size differs, filled and returned.
//
// Sizes: negative dimensions, or dimensions whose element count does not fit an int, are refused by
// the constructor and by resize with the line "ERROR: Incorrect sie of a matrix!" and leave a 0 x 0
// matrix without storage; a failed allocation writes "ERROR: Out of memory!" and leaves the same.
// Not copyable: copies are made with getDeepCopy. Movable.
#ifndef LIBTESK_CMATRIX_H
#define LIBTESK_CMATRIX_H

#include <QByteArray>
#include <QString>

class CMatrix
{
public:
    double* data;
    int rows;
    int cols;

    // An empty matrix: no storage, 0 x 0.
    CMatrix();
    // A rows x cols matrix with uninitialised elements; no storage when a dimension is 0.
    CMatrix(int rows, int cols);
    ~CMatrix();

    CMatrix(const CMatrix&) = delete;
    CMatrix& operator=(const CMatrix&) = delete;
    CMatrix(CMatrix&& other) noexcept;
    CMatrix& operator=(CMatrix&& other) noexcept;

    // Reshapes the flat block to rows x cols, keeping its leading elements; new elements are
    // undefined. Same size: nothing happens. A zero dimension releases the block and writes
    // "ERROR: Incorrect sie of a matrix!" (the dimensions are kept).
    void resize(int rows, int cols);

    // A copy of this matrix into `out` or, when `out` is null, into a new matrix that the caller
    // owns and deletes. Passing the matrix itself leaves it unchanged.
    CMatrix* getDeepCopy(CMatrix* out = nullptr) const;
    // The transpose into `out` or a new matrix (the caller owns it and deletes it). `out` may be
    // the matrix itself: the transpose is then formed in a temporary first.
    CMatrix* getTransposed(CMatrix* out = nullptr) const;

    // Largest / smallest element; a NaN never replaces the running value. NaN for a matrix
    // without elements.
    double getMax() const;
    double getMin() const;
    // Sum of the elements in storage order from 0.0; 0.0 for a matrix without elements.
    double getSum() const;

    CMatrix& operator*=(double factor);
    // A true division of every element (not a multiplication by the reciprocal).
    CMatrix& operator/=(double divisor);

    // Same-size, zero-padded correlation of `input` with `kernel`, anchored at
    // ((kernel.rows - 1) / 2, (kernel.cols - 1) / 2); the kernel is not mirrored and not
    // renormalised at the borders. Each element is summed from +0.0, kernel row by kernel row,
    // left to right. When either matrix has no storage, `out` is returned untouched (null when
    // none was given). `out` may be the input or the kernel: the result is then computed into a
    // temporary first. With a null `out` the caller owns the returned matrix and deletes it.
    static CMatrix* convolve(const CMatrix& input, const CMatrix& kernel, CMatrix* out = nullptr);
    // The same correlation in place; `kernel` may be this matrix.
    void convolveWith(const CMatrix& kernel);
    // Has no effect.
    void convolveWithFft(const CMatrix& kernel);

    // Writes the matrix to aout in blocks of six columns, fixed notation, then resets aout's format.
    void print();
    // Saves the matrix as a MATLAB Level 4 MAT file holding one variable `name`.
    // Returns 0 on success, -1 when the file cannot be opened, -2 when a write fails.
    int saveToMatFile(QString fileName, QByteArray name);
};

#endif
