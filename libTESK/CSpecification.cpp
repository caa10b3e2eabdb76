#include "CSpecification.h"

#include "CDescriptorList.h"
#include "CFilter.h"
#include "CSystem.h"
#include "allocation.h"
#include "descriptor_kinds.h"
#include "global.h"
#include "histogram_strips.h"
#include "specification_terms.h"
#include "status_scope.h"

#include <QChar>
#include <QLocale>

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>

using tesk_detail::DescriptorKind;
using tesk_detail::KernelBytes;
using tesk_detail::SpecificationTerm;
using tesk_detail::TS_NO_BINS;
using tesk_detail::TS_UNUSABLE_SCALE;
using tesk_detail::byteFigure;
using tesk_detail::cutTerm;
using tesk_detail::descriptorKindNamed;
using tesk_detail::descriptorKindOf;
using tesk_detail::descriptorKinds;

namespace {

// ASCII white space: a specification wrapped over lines, or read with its line end, is still one
// specification.
bool isBlank(QChar c)
{
    switch (c.unicode()) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
        return true;
    default:
        return false;
    }
}

QString withoutBlanks(const QString& text)
{
    QString kept;
    kept.reserve(text.size());
    for (QChar c : text)
        if (!isBlank(c))
            kept.append(c);
    return kept;
}

// The conversions skip white space around a number; a line feed or other space left after the
// blanks were removed must not slip through as part of a number.
bool hasSpace(const QString& text)
{
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.isSpace(); });
}

bool toNumber(const QString& text, double& value)
{
    bool ok = false;
    value = text.toDouble(&ok);
    return ok && !hasSpace(text);
}

// The shortest text that reads back to the same double. Never with "+": the specification is
// split at every "+", exponent signs included, and the shortest form would drop the sign of -0.
QString shortestText(double value)
{
    if (value == 0.0)
        return std::signbit(value) ? QStringLiteral("-0") : QStringLiteral("0");
    return QString::number(value, 'g', QLocale::FloatingPointShortest).remove(QLatin1Char('+'));
}

// The kinds as the refusal of an unknown name lists them: by derivative order, then by type.
QString kindList()
{
    QList<const DescriptorKind*> kinds;
    for (const DescriptorKind& kind : descriptorKinds)
        kinds.append(&kind);
    std::stable_sort(kinds.begin(), kinds.end(), [](const DescriptorKind* a, const DescriptorKind* b) {
        return a->normalisation < b->normalisation;
    });
    QString list;
    for (qsizetype i = 0; i < kinds.size(); ++i) {
        if (i > 0)
            list += i + 1 == kinds.size() ? QStringLiteral(" and ") : QStringLiteral(", ");
        list += QLatin1String(kinds[i]->name);
    }
    return list;
}

// Whether the text is a run of decimal digits (a whole number, however large).
bool isDigits(const QString& text)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    return true;
}

// The first character between the brackets that no number and no comma is written with, or a null
// character when there is none. Letters stay: "nan", "inf" and misspelt numbers are refused as
// numbers, which says more.
QChar unexpectedCharacter(const QString& inside)
{
    for (const QChar c : inside) {
        const char16_t u = c.unicode();
        const bool expected = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '.' ||
                              u == '-' || u == ',';
        if (!expected)
            return c;
    }
    return QChar();
}

// A character quoted in a message: itself when it prints, otherwise its code point.
QString quotedCharacter(QChar c)
{
    if (c.isPrint() && !c.isSpace())
        return QStringLiteral("'%1'").arg(c);
    return QStringLiteral("U+%1").arg(uint(c.unicode()), 4, 16, QLatin1Char('0')).toUpper();
}

// Whether a piece cut at '+' begins where a number or the rest of a term would: a digit, a point,
// a comma or a closing bracket.
bool startsLikeANumber(const QString& name)
{
    if (name.isEmpty())
        return false;
    const QChar c = name.front();
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('.') || c == QLatin1Char(',') ||
           c == QLatin1Char(')');
}

// The joint histograms of a set: the text cut at every ';' outside brackets (a ';' between
// brackets is a slip for a comma, refused with the term), empty pieces kept.
QStringList histogramTexts(const QString& text)
{
    QStringList pieces;
    qsizetype depth = 0;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char('('))
            ++depth;
        else if (c == QLatin1Char(')'))
            depth = std::max<qsizetype>(0, depth - 1);
        else if (c == QLatin1Char(';') && depth == 0) {
            pieces.append(text.mid(start, i - start));
            start = i + 1;
        }
    }
    pieces.append(text.mid(start));
    return pieces;
}

const QString writeTerm = QStringLiteral("write NAME(SCALE,BINS), for example Lx(2,16)");

// One term checked; an empty result means accepted, with `term` filled in.
QString checkTerm(const QString& written, CSpecificationTerm& term)
{
    const QString text = withoutBlanks(written);
    const qsizetype open = text.indexOf(QLatin1Char('('));
    const qsizetype close = text.indexOf(QLatin1Char(')'));
    const qsizetype opens = text.count(QLatin1Char('('));
    const qsizetype closes = text.count(QLatin1Char(')'));
    if (opens != closes || close < open)
        return QStringLiteral("has unbalanced brackets: ") + writeTerm;
    if (opens > 1)
        return QStringLiteral("has more than one pair of brackets: ") + writeTerm;
    if (opens == 0)
        return QStringLiteral("has no bins: ") + writeTerm;
    if (close != text.size() - 1)
        return QStringLiteral("has text after its closing bracket");
    const QString inside = text.mid(open + 1, close - open - 1);
    const QChar unexpected = unexpectedCharacter(inside);
    if (!unexpected.isNull())
        return QStringLiteral("has an unexpected character %1 between its brackets: %2")
            .arg(quotedCharacter(unexpected), writeTerm);
    const QStringList numbers = inside.split(QLatin1Char(','));
    if (numbers.size() == 1)
        return QStringLiteral("has no bins: ") + writeTerm;
    if (numbers.size() != 2 && numbers.size() != 4)
        return QStringLiteral("has %1 numbers: write NAME(SCALE,BINS) or NAME(SCALE,BINS,LO,HI)").arg(numbers.size());

    // Scale and bins are checked as CSystem will read them from plainText().
    const SpecificationTerm cut = cutTerm(text.left(open) + QLatin1Char('(') + numbers[0] + QLatin1Char(',') +
                                          numbers[1] + QLatin1Char(')'));
    if (numbers[1].isEmpty())
        return QStringLiteral("has no bins: ") + writeTerm;
    if (!cut.binsConverts && isDigits(numbers[1]))
        return QStringLiteral("has a bin count '%1' that is too large (at most %2)").arg(numbers[1]).arg(INT_MAX);
    if (!cut.binsConverts) {
        // A whole number written with a point or an exponent: say how to write it in digits.
        double value = 0.0;
        if (toNumber(numbers[1], value) && std::isfinite(value) && value == std::floor(value)) {
            if (value > double(INT_MAX))
                return QStringLiteral("has a bin count '%1' that is too large (at most %2)").arg(numbers[1]).arg(INT_MAX);
            if (value >= 1.0)
                return QStringLiteral("has a bin count '%1' that is not written in digits: write %2")
                    .arg(numbers[1]).arg(qint64(value));
            return QStringLiteral("has no bins: ") + writeTerm;
        }
        return QStringLiteral("has a bin count '%1' that is not a whole number").arg(numbers[1]);
    }
    if (cut.status == TS_NO_BINS)
        return QStringLiteral("has no bins: ") + writeTerm;
    if (!cut.scaleConverts || cut.status == TS_UNUSABLE_SCALE)
        return QStringLiteral("has an unusable scale: it must be a number from 0 up to about 7.8e12, the variance "
                              "of the Gaussian in pixels squared");
    if (cut.kind->isDerivative() && cut.scale == 0.0)
        return QStringLiteral("has scale 0, where a derivative is 0 everywhere: a derivative kind needs a scale "
                              "above 0");

    term.text = written.trimmed();
    term.name = cut.name;
    term.type = cut.kind->type;
    term.scale = cut.scale;
    term.bins = cut.bins;
    term.hasRange = numbers.size() == 4;
    term.min = cut.kind->min;
    term.max = cut.kind->max;
    if (term.hasRange) {
        for (int i = 2; i < 4; ++i) {
            double bound = 0.0;
            if (!toNumber(numbers[i], bound))
                return QStringLiteral("has a range bound '%1' that is not a number").arg(numbers[i]);
            (i == 2 ? term.min : term.max) = bound;
        }
        if (!std::isfinite(term.min) || !std::isfinite(term.max) || !(term.min < term.max))
            return QStringLiteral("has the range %1 to %2: its bounds must be finite, the first below the second")
                .arg(numbers[2], numbers[3]);
        // The histogram divides the bins by the width: a width that overflows, or one so narrow that
        // the quotient does, would put every value into one end bin.
        const double width = term.max - term.min;
        if (!std::isfinite(width) || !std::isfinite(term.bins / width))
            return QStringLiteral("has the range %1 to %2, too wide or too narrow to divide into %3 bins")
                .arg(numbers[2], numbers[3]).arg(term.bins);
    }
    return QString();
}

// The terms written out, histogram after histogram: `sizes` holds each histogram's count of terms.
QString termsText(const QList<CSpecificationTerm>& terms, const QList<int>& sizes, bool withRanges)
{
    QString text;
    qsizetype next = 0;   // the first term of the next histogram
    qsizetype h = 0;
    for (qsizetype i = 0; i < terms.size(); ++i) {
        const CSpecificationTerm& term = terms[i];
        if (i == next && h < sizes.size()) {
            if (i > 0)
                text += QLatin1Char(';');
            next += sizes[h++];
        } else if (i > 0) {
            text += QLatin1Char('+');
        }
        text += term.name + QLatin1Char('(') + shortestText(term.scale) + QLatin1Char(',') + QString::number(term.bins);
        if (withRanges && term.hasRange)
            text += QLatin1Char(',') + shortestText(term.min) + QLatin1Char(',') + shortestText(term.max);
        text += QLatin1Char(')');
    }
    return text;
}

// A picture whose histogram is formed by bands: its 3 bytes of RGB, as the decoder leaves it, and
// one for the bands' rows, which are a few dozen rows of doubles of the picture's width whatever
// its height (less than a byte a pixel from about 600 rows on).
constexpr qint64 kBandedBytesPerPixel = 3 + 1;

// The kernels of the accepted terms, counted as the filter cache will hold them.
qint64 kernelBytesOf(const QList<CSpecificationTerm>& terms)
{
    KernelBytes kernels;
    for (const CSpecificationTerm& term : terms)
        kernels.add(*descriptorKindOf(term.type), term.scale);
    return kernels.total();
}

// The need is rounded up, so that it never reads as the bound itself.
QString kernelRefusal(qint64 bytes)
{
    return QStringLiteral("the kernels of this specification need %1; the bound is %2 (each distinct scale t takes "
                          "about 96 sqrt(t) bytes: use fewer large scales, or smaller ones)")
        .arg(byteFigure(bytes), byteFigure(CSpecification::maxKernelBytes));
}

// max(1, ceil(3 sqrt(t))) plus the derivative's reach, or -1 when the scale builds no kernel.
int reach(double scale, DescriptorType type)
{
    const int halfWidth = CGaussianFilter::gaussHalfWidth(scale);
    if (halfWidth < 0)
        return -1;
    return halfWidth + (CSpecification::isDerivative(type) ? 1 : 0);
}

// The working set of a pipeline whose descriptors have these scales, per picture pixel: the RGB
// picture, the one intensity channel every kind reads, one sample for each distinct scale (the
// scale-space cache matches scales exactly) and one output for each descriptor, each a double.
qint64 workingBytesPerPixel(const QList<double>& scales)
{
    if (scales.isEmpty())
        return 3;
    QList<double> distinct;
    for (double scale : scales)
        if (!distinct.contains(scale))
            distinct.append(scale);
    const qint64 matrices = 1 + qint64(distinct.size()) + qint64(scales.size());
    return 3 + qint64(sizeof(double)) * matrices;
}

} // namespace

CSpecification CSpecification::parse(const QString& text)
{
    return read(text, false);
}

CSpecification CSpecification::parseSet(const QString& text)
{
    return read(text, true);
}

CSpecification CSpecification::read(const QString& text, bool set)
{
    CSpecification result;
    try {
        if (withoutBlanks(text).isEmpty()) {
            result.errorText = QStringLiteral("the specification is empty (write terms NAME(SCALE,BINS) joined by "
                                              "'+', for example Lx(2,16)+Ly(2,16))");
            return result;
        }
        const QStringList histograms = histogramTexts(text);
        if (!set && histograms.size() > 1) {
            result.errorText = QStringLiteral("the specification '%1' holds %2 joint histograms separated by ';', "
                                              "where one joint histogram is read")
                                   .arg(text).arg(histograms.size());
            return result;
        }
        // Every term of every histogram, numbered through the whole string.
        QStringList written;
        QList<int> histogramOf;
        QList<bool> firstOfHistogram;
        for (qsizetype h = 0; h < histograms.size(); ++h) {
            const QStringList pieces = histograms[h].split(QLatin1Char('+'), Qt::KeepEmptyParts);
            for (qsizetype k = 0; k < pieces.size(); ++k) {
                written.append(pieces[k]);
                histogramOf.append(int(h));
                firstOfHistogram.append(k == 0);
            }
        }
        // Unknown names first, over all terms: a misspelt kind explains the other terms' troubles.
        for (qsizetype i = 0; i < written.size(); ++i) {
            const QString name = withoutBlanks(written[i].left(written[i].indexOf(QLatin1Char('('))));
            if (name.isEmpty()) {
                // Quoting nothing as an unknown name would not tell the user what is missing.
                if (withoutBlanks(histograms[histogramOf[i]]).isEmpty())
                    result.errorText = QStringLiteral("term %1 is empty: joint histogram %2 of the set has no terms "
                                                      "(joint histograms are separated by ';', their terms joined by "
                                                      "'+')")
                                           .arg(i + 1).arg(histogramOf[i] + 1);
                else
                    result.errorText = withoutBlanks(written[i]).isEmpty()
                                           ? QStringLiteral("term %1 is empty (terms NAME(SCALE,BINS) are joined by "
                                                            "'+')")
                                                 .arg(i + 1)
                                           : QStringLiteral("term %1 ('%2') names no descriptor (the kinds are %3, "
                                                            "written NAME(SCALE,BINS))")
                                                 .arg(i + 1).arg(written[i].trimmed(), kindList());
                result.errorPosition = int(i + 1);
                return result;
            }
            if (!descriptorKindNamed(name) && startsLikeANumber(name) && !firstOfHistogram[i]) {
                // Text after a '+' inside a number: the '+' was read as joining two terms.
                result.errorText = QStringLiteral("term %1 ('%2') starts with '%3': '+' joins terms, so write numbers "
                                                  "without a plus sign (1e2, not 1e+2; 32, not +32)")
                                       .arg(i + 1).arg(written[i].trimmed(), name.left(1));
                result.errorPosition = int(i + 1);
                return result;
            }
            if (!descriptorKindNamed(name)) {
                result.errorText = QStringLiteral("unknown descriptor '%1' in the specification '%2' (the kinds are "
                                                  "%3, written NAME(SCALE,BINS), terms joined by '+')")
                                       .arg(name, text, kindList());
                result.errorPosition = int(i + 1);
                return result;
            }
        }
        QList<CSpecificationTerm> terms;
        QList<double> joint(histograms.size(), 1.0);
        for (qsizetype i = 0; i < written.size(); ++i) {
            CSpecificationTerm term;
            const QString reason = checkTerm(written[i], term);
            if (!reason.isEmpty()) {
                result.errorText = QStringLiteral("term %1 ('%2') %3").arg(i + 1).arg(written[i].trimmed(), reason);
                result.errorPosition = int(i + 1);
                return result;
            }
            joint[histogramOf[i]] *= term.bins;
            terms.append(term);
        }
        for (qsizetype h = 0; h < histograms.size(); ++h) {
            if (joint[h] <= double(INT_MAX))
                continue;
            result.errorText =
                histograms.size() == 1
                    ? QStringLiteral("the specification '%1' has %2 joint bins; a histogram key holds at most %3")
                          .arg(text).arg(joint[h], 0, 'g', 17).arg(INT_MAX)
                    : QStringLiteral("joint histogram %1 ('%2') of the set has %3 joint bins; a histogram key holds "
                                     "at most %4")
                          .arg(h + 1).arg(histograms[h].trimmed()).arg(joint[h], 0, 'g', 17).arg(INT_MAX);
            return result;
        }
        // Before any kernel is built: a short text may ask for gigabytes of them. A set shares its
        // kernels, so they are counted over all its terms.
        const qint64 kernels = kernelBytesOf(terms);
        if (kernels > maxKernelBytes) {
            result.errorText = kernelRefusal(kernels);
            return result;
        }
        QList<int> sizes(histograms.size(), 0);
        for (int h : histogramOf)
            ++sizes[h];
        result.termList = terms;
        result.histogramSizes = sizes;
        result.kernelTotal = kernels;
    } catch (const std::bad_alloc&) {
        result = CSpecification();
        result.errorText = QStringLiteral("the specification could not be read: out of memory");
    }
    return result;
}

bool CSpecification::isValid() const
{
    return errorText.isEmpty();
}

QString CSpecification::error() const
{
    return errorText;
}

int CSpecification::errorTerm() const
{
    return errorPosition;
}

const QList<CSpecificationTerm>& CSpecification::terms() const
{
    return termList;
}

qint64 CSpecification::jointBins() const
{
    if (!isValid())
        return 0;
    qint64 sum = 0;
    qsizetype first = 0;
    for (int size : histogramSizes) {
        qint64 joint = 1;
        for (qsizetype i = first; i < first + size; ++i)
            joint *= termList[i].bins;   // parse kept each product within INT_MAX
        sum += joint;
        first += size;
    }
    return sum;
}

int CSpecification::histogramCount() const
{
    return isValid() ? int(histogramSizes.size()) : 0;
}

CSpecification CSpecification::histogram(int h) const
{
    if (!isValid())
        return *this;
    if (h < 0 || h >= histogramSizes.size()) {
        CSpecification refused;
        refused.errorText = QStringLiteral("there is no joint histogram %1 in '%2', which holds %3")
                                .arg(h + 1).arg(canonicalText()).arg(histogramSizes.size());
        return refused;
    }
    if (histogramSizes.size() == 1)
        return *this;
    try {
        qsizetype first = 0;
        for (int i = 0; i < h; ++i)
            first += histogramSizes[i];
        CSpecification one;
        one.termList = termList.mid(first, histogramSizes[h]);
        one.histogramSizes = QList<int>{histogramSizes[h]};
        one.kernelTotal = kernelBytesOf(one.termList);
        return one;
    } catch (const std::bad_alloc&) {
        CSpecification refused;
        refused.errorText = QStringLiteral("the specification could not be read: out of memory");
        return refused;
    }
}

qint64 CSpecification::kernelBytes() const
{
    if (!isValid())
        return -1;
    return kernelTotal;
}

int CSpecification::border() const
{
    if (!isValid())
        return -1;
    int border = 0;
    for (const CSpecificationTerm& term : termList)
        border = std::max(border, reach(term.scale, term.type));
    return border;
}

qint64 CSpecification::bytesPerPixel() const
{
    if (!isValid())
        return -1;
    // The system of valid terms holds the library's own descriptors and fresh kernels: the bands
    // serve it unless a Gaussian is too tall for them.
    QList<double> scales;
    bool banded = true;
    for (const CSpecificationTerm& term : termList) {
        // A set computes each kind at each scale once, however many of its histograms use it.
        bool computed = false;
        if (histogramSizes.size() > 1)
            for (qsizetype i = 0; i < termList.size() && &termList[i] != &term && !computed; ++i)
                computed = termList[i].type == term.type && termList[i].scale == term.scale;
        if (!computed)
            scales.append(term.scale);
        banded = banded && tesk_detail::stripKernelFits(term.scale);
    }
    return banded ? kBandedBytesPerPixel : workingBytesPerPixel(scales);
}

QString CSpecification::plainText() const
{
    return termsText(termList, histogramSizes, false);
}

QString CSpecification::canonicalText() const
{
    return termsText(termList, histogramSizes, true);
}

CSpecification CSpecification::withRanges(const QList<QPair<double, double>>& ranges) const
{
    if (!isValid())
        return *this;
    if (ranges.size() != termList.size()) {
        CSpecification refused;
        refused.errorText = ranges.isEmpty() ? QStringLiteral("no ranges for the terms of '%1'").arg(canonicalText())
                                             : QStringLiteral("%1 ranges for the %2 terms of '%3'")
                                                   .arg(ranges.size()).arg(termList.size()).arg(canonicalText());
        return refused;
    }
    try {
        QList<CSpecificationTerm> terms = termList;
        for (qsizetype i = 0; i < terms.size(); ++i) {
            terms[i].hasRange = true;
            terms[i].min = ranges[i].first;
            terms[i].max = ranges[i].second;
        }
        // Read back through the one parser, so that its checks hold for these ranges too.
        return parseSet(termsText(terms, histogramSizes, true));
    } catch (const std::bad_alloc&) {
        CSpecification refused;
        refused.errorText = QStringLiteral("the specification could not be read: out of memory");
        return refused;
    }
}

CSystem* CSpecification::createSystem(CStatus* status) const
{
    const tesk_detail::StatusScope scope(status);
    if (!isValid()) {
        // No line is written for an invalid specification; the caller asked for the reason.
        tesk_detail::recordRefusal(SC_BAD_SPECIFICATION, error());
        return nullptr;
    }
    return createSystem();
}

CSystem* CSpecification::createSystem() const
{
    if (!isValid())
        return nullptr;
    if (histogramSizes.size() > 1) {
        tesk_detail::Refusal(SC_BAD_SPECIFICATION)
            << "ERROR: '" << canonicalText() << "' holds " << histogramSizes.size()
            << " joint histograms, which one system does not compute: a CSystemSet computes them" << Qt::endl;
        return nullptr;
    }
    CSystem* system = nullptr;
    try {
        system = new CSystem(plainText());
    } catch (const std::bad_alloc&) {
        tesk_detail::reportOutOfMemory();
        return nullptr;
    }
    QList<CDescriptor*>& descriptors = system->descriptorList.descriptors;
    if (descriptors.size() != termList.size()) {
        delete system;   // the list reported the descriptor it could not hold
        return nullptr;
    }
    for (qsizetype i = 0; i < descriptors.size(); ++i) {
        descriptors[i]->min = termList[i].min;
        descriptors[i]->max = termList[i].max;
    }
    return system;
}

QStringList CSpecification::kindNames()
{
    QStringList names;
    for (const DescriptorKind& kind : descriptorKinds)
        names.append(QLatin1String(kind.name));
    return names;
}

QString CSpecification::kindName(DescriptorType type)
{
    const DescriptorKind* kind = descriptorKindOf(type);
    return kind ? QString(QLatin1String(kind->name)) : QString();
}

bool CSpecification::isDerivative(DescriptorType type)
{
    const DescriptorKind* kind = descriptorKindOf(type);
    return kind && kind->isDerivative();
}

qint64 CSpecification::bytesPerPixel(const CSystem& system)
{
    if (tesk_detail::stripsServe(system))
        return kBandedBytesPerPixel;
    QList<double> scales;
    for (const CDescriptor* descriptor : system.descriptorList.descriptors)
        scales.append(descriptor->scale);
    return workingBytesPerPixel(scales);
}

int CSpecification::border(const CSystem& system)
{
    int border = 0;
    for (const CDescriptor* descriptor : system.descriptorList.descriptors) {
        const int r = reach(descriptor->scale, descriptor->type);
        if (r < 0)
            return -1;
        border = std::max(border, r);
    }
    return border;
}
