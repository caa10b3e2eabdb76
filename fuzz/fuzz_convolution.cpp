// Convolution of small matrices with small kernels, any values (NaN, infinities, signed zeros
// included), against the plain loop of the unit tests: every result must match bit for bit (two NaNs match), into a
// new output, a reused output of another size, the input itself, the kernel itself, and in place.
//
// Both passes at once (convolveSeparable) must match the plain loop applied twice, and every
// instruction set the processor has is run.
//
// Input: byte 0 the mode (bit 0: values from raw 8-byte doubles instead of one byte each; the
// high nibble the rows of a reused output), bytes 1 to 6 the rows and columns of the input, the
// kernel and the second kernel, then the values.
#include "FuzzCheck.h"
#include "ConvolutionReference.h"

#include <libTESK/CMatrix.h>
#include <libTESK/global.h>

#include <QString>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

class ValueSource
{
public:
    ValueSource(const uint8_t* data, size_t size, bool raw) : data_(data), size_(size), raw_(raw) {}

    double next()
    {
        if (raw_) {
            uint64_t bits = 0;
            for (int i = 0; i < 8; ++i)
                bits = (bits << 8) | byte();
            double value;
            std::memcpy(&value, &bits, sizeof value);
            return value;
        }
        const uint8_t b = byte();
        switch (b) {
        case 0xFF: return std::nan("");
        case 0xFE: return INFINITY;
        case 0xFD: return -INFINITY;
        case 0xFC: return -0.0;
        case 0xFB: return 1e308;
        case 0xFA: return 4.9e-324;
        default: return (int(b) - 128) / 16.0;
        }
    }

private:
    uint8_t byte()
    {
        // Past the end the values repeat, so short inputs still fill every matrix.
        if (size_ == 0)
            return 0x90;
        return data_[position_++ % size_];
    }

    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
    bool raw_;
};

void fill(CMatrix& m, ValueSource& source)
{
    for (int i = 0; i < m.rows * m.cols; ++i)
        m.data[i] = source.next();
}

bool matches(const std::vector<double>& expected, const CMatrix& actual)
{
    if (sameBits(expected, actual))
        return true;
    const long long at = actual.data && expected.size() == size_t(actual.rows) * size_t(actual.cols)
                             ? firstDifference(expected, actual.data)
                             : -1;
    std::fprintf(stderr, "%d x %d result differs from the reference (first at element %lld)\n", actual.rows,
                 actual.cols, at);
    return false;
}

}   // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static QString discarded;
    aout.setString(&discarded);
    return 0;
}

namespace {

void checkOnePath(const CMatrix& input, const CMatrix& kernel, const CMatrix& second, int reusedRows)
{
    const std::vector<double> expected = referenceCorrelation(input, kernel);

    CMatrix* fresh = CMatrix::convolve(input, kernel);
    CHECK(fresh && matches(expected, *fresh));
    delete fresh;

    CMatrix reused(reusedRows, 3);   // another size, sometimes no storage at all
    CHECK(CMatrix::convolve(input, kernel, &reused) == &reused && matches(expected, reused));

    CMatrix intoInput;
    input.getDeepCopy(&intoInput);
    CHECK(CMatrix::convolve(intoInput, kernel, &intoInput) == &intoInput && matches(expected, intoInput));

    CMatrix intoKernel;
    kernel.getDeepCopy(&intoKernel);
    CHECK(CMatrix::convolve(input, intoKernel, &intoKernel) == &intoKernel && matches(expected, intoKernel));

    CMatrix inPlace;
    input.getDeepCopy(&inPlace);
    inPlace.convolveWith(kernel);
    CHECK(matches(expected, inPlace));

    // The matrix as its own kernel.
    const std::vector<double> selfExpected = referenceCorrelation(input, input);
    CMatrix self;
    input.getDeepCopy(&self);
    self.convolveWith(self);
    CHECK(matches(selfExpected, self));

    // Two passes at once: the same bits as the first pass, then the second on its result.
    CMatrix firstPass;
    CMatrix::convolve(input, kernel, &firstPass);
    const std::vector<double> twoPasses = referenceCorrelation(firstPass, second);
    CMatrix* separable = CMatrix::convolveSeparable(input, kernel, second);
    CHECK(separable && matches(twoPasses, *separable));
    delete separable;
    CMatrix reusedSeparable(reusedRows, 5);
    CHECK(CMatrix::convolveSeparable(input, kernel, second, &reusedSeparable) == &reusedSeparable &&
          matches(twoPasses, reusedSeparable));
    CMatrix a, k, b;
    input.getDeepCopy(&a);
    kernel.getDeepCopy(&k);
    second.getDeepCopy(&b);
    CHECK(CMatrix::convolveSeparable(a, kernel, second, &a) == &a && matches(twoPasses, a));
    CHECK(CMatrix::convolveSeparable(input, k, second, &k) == &k && matches(twoPasses, k));
    CHECK(CMatrix::convolveSeparable(input, kernel, b, &b) == &b && matches(twoPasses, b));
    CMatrix empty;
    CMatrix* onePass = CMatrix::convolveSeparable(input, kernel, empty);
    CHECK(onePass && matches(expected, *onePass));
    delete onePass;

    // Nothing happens without storage.
    CMatrix untouched(1, 1);
    untouched.data[0] = 7.0;
    CHECK(CMatrix::convolve(empty, kernel, &untouched) == &untouched && untouched.data[0] == 7.0);
    CHECK(CMatrix::convolveSeparable(empty, kernel, second, &untouched) == &untouched &&
          untouched.data[0] == 7.0);
    CHECK(CMatrix::convolve(input, empty) == nullptr);
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 7)
        return 0;
    const int rows = 1 + data[1] % 12, cols = 1 + data[2] % 40;
    ValueSource source(data + 7, size - 7, data[0] & 1);
    CMatrix input(rows, cols);
    CMatrix kernel(1 + data[3] % 15, 1 + data[4] % 15);
    CMatrix second(1 + data[5] % 15, 1 + data[6] % 15);
    fill(input, source);
    fill(kernel, source);
    fill(second, source);

    // Every instruction set the processor has must give the same bits.
    for (VectorPath path : {VP_BASELINE, VP_AVX2})
        if (CMatrix::setVectorPath(path)) {
            CHECK(CMatrix::vectorPath() == path);
            checkOnePath(input, kernel, second, data[0] >> 4);
        }
    CMatrix::setVectorPath(VP_AUTO);
    return 0;
}
