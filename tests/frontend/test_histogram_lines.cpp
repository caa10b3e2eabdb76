// The lines every front end writes a histogram as: the same bytes the library's own text form and
// node array give at the same precision, so a line of the tool, of the Python package and of a
// cluster worker are one line.
#include "histogram_lines.h"

#include <libTESK/CDescriptorList.h>
#include <libTESK/CTesk.h>

#include <gtest/gtest.h>

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTextStream>

#include <cstdlib>

namespace {

CTesk histogramOf(const QMap<int, double>& bins)
{
    static const CDescriptorList noDescriptors;
    CTesk tesk(QList<CMatrix*>(), noDescriptors, 0);
    tesk.histogram = bins;
    return tesk;
}

// CTesk::serialize on a stream of that precision.
QByteArray serialized(const QMap<int, double>& bins, int precision)
{
    CTesk tesk = histogramOf(bins);
    QString text;
    QTextStream stream(&text);
    stream.setRealNumberPrecision(precision);
    tesk.serialize(stream);
    stream.flush();
    return text.toUtf8() + '\n';
}

// The label and the library's node array, on a stream of that precision.
QByteArray fromNodes(const QMap<int, double>& bins, int label, int precision)
{
    CTesk tesk = histogramOf(bins);
    CSvmNode* nodes = tesk.getLibSvmVector();
    QString text;
    QTextStream stream(&text);
    stream.setRealNumberPrecision(precision);
    stream << label;
    for (const CSvmNode* node = nodes; node->index != -1; ++node)
        stream << ' ' << node->index << ':' << node->value;
    stream.flush();
    std::free(nodes);
    return text.toUtf8() + '\n';
}

const struct
{
    const char* name;
    QMap<int, double> bins;
} histograms[] = {
    {"empty", {}},
    {"counts, one beyond six digits", {{0, 1.0}, {17, 1048576.0}, {255, 3.0}}},
    {"normalised fractions", {{3, 1.0 / 3}, {4, 2.0 / 3}, {90, 1.0 / 784}}},
    {"keys of a grid's last cell", {{65535, 0.125}, {2147483000, 0.5}}},
    {"a power's square roots", {{1, 0.70710678118654757}, {2, 1e-5}}},
};

TEST(HistogramLines, TextAndLibSvmLinesAreTheLibrarysAtEveryPrecision)
{
    for (const auto& named : histograms)
        for (int precision : {tesk::exactDigits, 6, 1}) {
            EXPECT_EQ(tesk::textLine(named.bins, precision), serialized(named.bins, precision))
                << named.name << " at " << precision;
            for (int label : {0, -3, 12})
                EXPECT_EQ(tesk::libSvmLine(named.bins, label, precision), fromNodes(named.bins, label, precision))
                    << named.name << " at " << precision << ", label " << label;
        }
}

TEST(HistogramLines, DefaultIsSeventeenDigitsWhichReadBack)
{
    const QMap<int, double> bins = {{5, 0.1}, {6, 1048576.0}};
    EXPECT_EQ(tesk::textLine(bins), QByteArray("5:0.10000000000000001 6:1048576 \n"));
    EXPECT_EQ(tesk::libSvmLine(bins, 1), QByteArray("1 5:0.10000000000000001 6:1048576\n"));
    EXPECT_EQ(tesk::exactNumber(0.1).toDouble(), 0.1);
    EXPECT_EQ(tesk::exactNumber(1.0 / 3), QStringLiteral("0.33333333333333331"));
    EXPECT_FALSE(tesk::isLinePrecision(0));
    EXPECT_TRUE(tesk::isLinePrecision(1));
    EXPECT_TRUE(tesk::isLinePrecision(17));
    EXPECT_FALSE(tesk::isLinePrecision(18));
}

TEST(HistogramLines, ANameStaysOnItsLine)
{
    EXPECT_EQ(tesk::lineName(QStringLiteral("a\tb\\c\nd.png")), QByteArray("a\\tb\\\\c\\nd.png"));
    EXPECT_EQ(tesk::lineName(QStringLiteral("été.png")), QStringLiteral("été.png").toUtf8());
}

// What tesk classify prints, byte for byte: every probability at 17 digits reads back as the same
// double, and the text is Python's "%.17g" but for negative zero, written 0.
TEST(HistogramLines, AClassLineIsThePictureItsClassAndEachProbabilityExactly)
{
    const QStringList classes = {QStringLiteral("dry bark"), QStringLiteral("moss\tgreen"), QStringLiteral("été")};
    EXPECT_EQ(tesk::classLine(QStringLiteral("a b\\c.png"), classes[1], classes, {}),
              QByteArray("a b\\\\c.png\tmoss\\tgreen\n"));
    EXPECT_EQ(tesk::classLine(QStringLiteral("p.png"), classes[0], classes, {1.0 / 3, -0.0, 5e-324}),
              QByteArray("p.png\tdry bark\tdry bark:0.33333333333333331\tmoss\\tgreen:0\t")
                  + QStringLiteral("été").toUtf8() + ":4.9406564584124654e-324\n");
    const struct
    {
        double value;
        const char* text;
    } numbers[] = {
        {1.0, "1"},
        {0.0, "0"},
        {-0.0, "0"},
        {1e-7, "9.9999999999999995e-08"},
        {0.99999999999999989, "0.99999999999999989"},
        {1e16, "10000000000000000"},
        {1e17, "1e+17"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
    };
    for (const auto& number : numbers) {
        const QByteArray line = tesk::classLine(QStringLiteral("p"), classes[2], classes.mid(0, 1), {number.value});
        EXPECT_EQ(line, "p\t" + QStringLiteral("été").toUtf8() + "\tdry bark:" + number.text + '\n') << number.text;
        EXPECT_EQ(QByteArray(number.text).toDouble(), number.value) << number.text;
    }
}

} // namespace
