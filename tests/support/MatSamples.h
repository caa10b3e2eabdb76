// The MAT files a reader other than the library checks (tests/check_mat_scipy.py, through the
// write_mat_samples program) and the library's own tests reread: a small matrix, a single element,
// an empty matrix, special values among random ones, and a long variable name. Also random
// elements over the whole exponent range, for the tests that fill matrices of their own.
//
//     MatSampleSet set;
//     for (const MatSample& s : set.samples)
//         s.matrix->saveToMatFile(QDir(folder).filePath(s.file), s.name);
//     const QByteArray manifest = set.manifest();
#ifndef TESK_TESTS_MATSAMPLES_H
#define TESK_TESTS_MATSAMPLES_H

#include <libTESK/CMatrix.h>

#include <QByteArray>
#include <QString>
#include <QTextStream>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

// A double of either sign with a magnitude anywhere from about 1e-90 to 1e90.
inline double randomValue(std::mt19937_64& rng)
{
    std::uniform_real_distribution<double> mantissa(-2.0, 2.0);
    std::uniform_int_distribution<int> exponent(-300, 300);
    return std::ldexp(mantissa(rng), exponent(rng));
}

inline void fillRandom(CMatrix& m, std::mt19937_64& rng)
{
    for (size_t i = 0; i < size_t(m.rows) * m.cols; ++i)
        m.data[i] = randomValue(rng);
}

struct MatSample
{
    const char* file;
    CMatrix* matrix;   // owned by the set
    QByteArray name;
};

// Not copyable: the samples point at the set's own matrices.
class MatSampleSet
{
public:
    MatSampleSet()
    {
        std::mt19937_64 rng(1);
        const double counting[] = {1, 2, 3, 4, 5, 6};
        std::memcpy(twoByThree.data, counting, sizeof counting);
        oneByOne.data[0] = -3.25;
        fillRandom(random, rng);
        random.data[5] = -0.0;
        random.data[17] = std::numeric_limits<double>::infinity();
        random.data[40] = std::numeric_limits<double>::denorm_min();
        random.data[90] = std::numeric_limits<double>::quiet_NaN();
        fillRandom(named, rng);
        samples = {
            {"two_by_three.mat", &twoByThree, "A"},
            {"one_by_one.mat", &oneByOne, "scalar"},
            {"empty.mat", &empty, "nothing"},
            {"random.mat", &random, "noise"},
            {"long_name.mat", &named, "a_rather_long_variable_name_" + QByteArray(200, 'x') + "_end"},
        };
    }
    MatSampleSet(const MatSampleSet&) = delete;
    MatSampleSet& operator=(const MatSampleSet&) = delete;

    // A line a sample: file, variable name, rows, cols, then the bits of every element in
    // row-major order, in hexadecimal.
    QByteArray manifest() const
    {
        QString text;
        QTextStream out(&text);
        for (const MatSample& s : samples) {
            out << s.file << ' ' << s.name << ' ' << s.matrix->rows << ' ' << s.matrix->cols;
            for (int i = 0; i < s.matrix->rows * s.matrix->cols; ++i) {
                uint64_t bits;
                std::memcpy(&bits, &s.matrix->data[i], 8);
                out << ' ' << QString::number(bits, 16).rightJustified(16, '0');
            }
            out << '\n';
        }
        out.flush();
        return text.toUtf8();
    }

    std::vector<MatSample> samples;

private:
    CMatrix twoByThree{2, 3};
    CMatrix oneByOne{1, 1};
    CMatrix empty;
    CMatrix random{7, 13};
    CMatrix named{3, 2};
};

#endif
