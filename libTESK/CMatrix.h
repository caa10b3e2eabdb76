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
// new matrix is returned; otherwise `out` is resized only if its size differs, filled and
// returned, so a caller that passes the same output every time allocates only when the size
// changes. An output whose block cannot be had is left 0 x 0 without storage, with the line
// "ERROR: Out of memory!"; the result is null only when not even a new matrix object could be had.
//
// Sizes: negative dimensions, or dimensions whose element count does not fit an int (or whose byte
// count does not fit an allocation), are refused by the constructor and by resize with the line
// "ERROR: Incorrect sie of a matrix!" and leave a 0 x 0 matrix without storage; a failed allocation
// writes "ERROR: Out of memory!" and leaves the same. Every operation that fills a matrix works over
// that matrix's own rows x cols and writes nothing when it has no storage.
// Not copyable: copies are made with getDeepCopy. Movable; a moved-from matrix is 0 x 0.
//
// Blocks: `data` is always a plain heap block that free() and realloc() accept, and a caller may
// put a block of its own there (of at least rows x cols doubles) for the matrix to release.
// Blocks of 2 MiB and more start on a 2 MiB boundary, with transparent huge pages advised for
// their whole 2 MiB pages (fewer page faults when first written; no more memory). A matrix
// released inside CSystem::computeHistogram or computeDescriptorOutputs may have its block kept
// for the next such call instead of freed: see CSystem.h for that bound.
//
// Arithmetic is exact to the order given: every sum is formed element by element from 0.0 in the
// order documented below, with no fused multiply-add, so results are reproducible bit for bit,
// also when the caller has changed the rounding mode or the handling of subnormal numbers (the
// plain loop's bits in that environment).
#ifndef LIBTESK_CMATRIX_H
#define LIBTESK_CMATRIX_H

#include <QByteArray>
#include <QString>

// The instruction set of the library's vector loops (convolution, histogram counting). Every path
// gives the same bits; they differ only in speed. VP_AUTO picks AVX-512 when the processor has
// AVX-512F, else AVX2 when it has AVX2, else the baseline. Values may be added in later versions.
enum VectorPath : int
{
    VP_AUTO = 0,
    VP_BASELINE = 1,   // the compiler's default target (SSE2 on x86-64)
    VP_AVX2 = 2,
    VP_AVX512 = 3      // AVX-512F: eight doubles a vector
};

class CStatus;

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

    // Reshapes the flat block to rows x cols, keeping its leading elements in storage order (not
    // their row and column places); new elements are undefined. Same size: nothing happens, even
    // for 0 x 0. A zero dimension releases the block and writes "ERROR: Incorrect sie of a matrix!"
    // (the new dimensions are kept: resize(0, 3) leaves a 0 x 3 matrix without storage).
    void resize(int rows, int cols);
    // The same; `status` (may be null) gets SC_BAD_SIZE for a zero dimension, SC_OUT_OF_MEMORY
    // (CStatus.h).
    void resize(int rows, int cols, CStatus* status);

    // A copy of this matrix into `out` (prepared to rows x cols) or into a new matrix. Passing
    // the matrix itself leaves it unchanged. The caller owns the returned matrix and deletes it.
    CMatrix* getDeepCopy(CMatrix* out = nullptr) const;
    // The transpose into `out` (prepared to cols x rows) or into a new matrix. `out` may be the
    // matrix itself: the transpose is then formed in a temporary first. The caller owns the
    // returned matrix and deletes it.
    CMatrix* getTransposed(CMatrix* out = nullptr) const;

    // Largest / smallest element, scanning from element 0 in storage order; a NaN never replaces
    // the running value, so a NaN in element 0 is the result. NaN for a matrix without elements.
    double getMax() const;
    double getMin() const;
    // Sum of the elements in storage order from 0.0; 0.0 for a matrix without elements.
    double getSum() const;

    // Both leave a matrix without storage alone and return the matrix itself.
    CMatrix& operator*=(double factor);
    // A true division of every element (not a multiplication by the reciprocal).
    CMatrix& operator/=(double divisor);

    // Same-size, zero-padded correlation of `input` with `kernel`, anchored at
    // ((kernel.rows - 1) / 2, (kernel.cols - 1) / 2); the kernel is not mirrored and not
    // renormalised at the borders (positions outside the input contribute nothing). Each element
    // is summed from +0.0, kernel row by kernel row, left to right. `out` is prepared to the
    // input's size. When either matrix has no storage, `out` is returned untouched (null when none
    // was given) and nothing is allocated. `out` may be the input or the kernel: the result is then
    // computed into a temporary first. The caller owns the returned matrix and deletes it.
    static CMatrix* convolve(const CMatrix& input, const CMatrix& kernel, CMatrix* out = nullptr);
    // The same correlation in place, into a new block of the same size; `kernel` may be this
    // matrix. Nothing changes when either matrix has no storage, or when the new block cannot be
    // had (which writes "ERROR: Out of memory!").
    void convolveWith(const CMatrix& kernel);
    // Has no effect.
    void convolveWithFft(const CMatrix& kernel);
    // Exactly convolve(input, first, out) followed by convolveWith(second) on the result, bit for
    // bit, without the intermediate matrix: the first pass is formed a few rows at a time in a
    // small buffer and read back by the second (without room for that buffer, element by element,
    // which is slow but needs no memory). Without storage in `input` or `first`, `out` is
    // returned untouched; without storage in `second`, this is convolve(input, first, out). `out`
    // may be any of the three matrices. The caller owns the returned matrix and deletes it.
    static CMatrix* convolveSeparable(const CMatrix& input, const CMatrix& first,
                                      const CMatrix& second, CMatrix* out = nullptr);

    // Forces the instruction set of every vector path of the library for the whole process: the
    // convolution here and the histogram's counting in CTesk alike (tests and measurements use it
    // to run each path); VP_AUTO goes back to the processor's best. A path the processor lacks
    // is refused: false, and the path stays as it was. A plain process-wide setting, not
    // synchronised: change it only while no other thread uses the library.
    static bool setVectorPath(VectorPath path);
    // The path every vector loop of the library runs on now: VP_BASELINE, VP_AVX2 or VP_AVX512,
    // never VP_AUTO.
    static VectorPath vectorPath();

    // Writes the matrix to aout in blocks of six columns: a line "Columns s to e:" (0-based,
    // inclusive), one line per row with each value in fixed notation (six decimals) followed by a
    // blank, and an empty line. Each block ends with Qt::reset, so aout is left in its default
    // format; a format the caller set beforehand shows only in the first block. No columns: nothing.
    // When memory runs out while aout grows, the text stops there (aout is still reset).
    void print();
    // Saves the matrix as a MATLAB Level 4 MAT file holding one real double matrix under the
    // variable `name` (its bytes exactly as given, any length): a 20-byte little-endian int32
    // header (type 0, rows, cols, 0, name length + 1), the name and a zero byte, then the elements
    // column by column as little-endian doubles, on any host.
    // The file is written through CFileWriter: an existing regular file is replaced only once
    // every byte is written, so a failed save leaves it as it was; a device or FIFO is written in
    // place. Returns 0 on success, -1 when the file cannot be opened (nothing is written), -2 when
    // a write or the final commit fails, or when the bytes cannot be formed (a name of 2^31 - 1
    // bytes or more; no memory for them, which also writes "ERROR: Out of memory!"), or when the
    // writer runs out of memory (silently, as CFileWriter).
    int saveToMatFile(QString fileName, QByteArray name);
};

#endif
