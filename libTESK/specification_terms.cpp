#include "specification_terms.h"

#include "CFilter.h"
#include "descriptor_kinds.h"

#include <QChar>
#include <QStringList>

#include <cmath>
#include <cstring>

using tesk_detail::DescriptorKind;

namespace {

// The text from one past `open` up to `close`, or to the end of the term when `close` lies before
// that start (a negative length to mid means "the rest"). A missing character has position -1, so a
// term without "(" is read from its beginning. Cutting by position, not by a grammar, keeps every
// term readable: Lx(2,16 reads as Lx(2,16, and Lx(2) gives texts that do not convert.
QString piece(const QString& term, qsizetype open, qsizetype close)
{
    return term.mid(open + 1, close - open - 1);
}

// The key a scale is matched by: its bits, with -0 taken as 0, which compares equal to it.
quint64 scaleKey(double scale)
{
    if (scale == 0.0)
        scale = 0.0;
    quint64 bits = 0;
    std::memcpy(&bits, &scale, sizeof bits);
    return bits;
}

bool hasDerivativeKernels(const DescriptorKind& kind)
{
    return kind.xOrder > 0 || kind.yOrder > 0;
}

// The derivative filter's kernels: three doubles for each direction with an order.
qint64 derivativeBytes(const DescriptorKind& kind)
{
    return qint64(3 * sizeof(double)) * ((kind.xOrder > 0 ? 1 : 0) + (kind.yOrder > 0 ? 1 : 0));
}

} // namespace

namespace tesk_detail {

qint64 KernelBytes::gaussian(double scale)
{
    const int d = CGaussianFilter::gaussHalfWidth(scale);
    if (d < 0)
        return 0;
    // A vertical and a horizontal kernel, each of 2d + 1 doubles.
    return 2 * (2 * qint64(d) + 1) * qint64(sizeof(double));
}

qint64 KernelBytes::added(const DescriptorKind& kind, double scale) const
{
    qint64 more = 0;
    // A scale that builds no kernel (NaN among them) adds nothing and is never held.
    if (CGaussianFilter::gaussHalfWidth(scale) >= 0 && !scales.contains(scaleKey(scale)))
        more += gaussian(scale);
    if (hasDerivativeKernels(kind) && !orders.contains(kind.xOrder * 3 + kind.yOrder))
        more += derivativeBytes(kind);
    return more;
}

void KernelBytes::add(const DescriptorKind& kind, double scale)
{
    bytes += added(kind, scale);
    if (CGaussianFilter::gaussHalfWidth(scale) >= 0)
        scales.insert(scaleKey(scale));
    if (hasDerivativeKernels(kind))
        orders.insert(kind.xOrder * 3 + kind.yOrder);
}

QString byteFigure(qint64 bytes)
{
    // Rounded up, so that a figure past a bound never reads as the bound.
    if (bytes >= 1000000000)
        return QStringLiteral("%1 GB").arg(std::ceil(double(bytes) / 1e8) / 10.0, 0, 'f', 1);
    if (bytes >= 1000000)
        return QStringLiteral("%1 MB").arg((bytes + 999999) / 1000000);
    return QStringLiteral("%1 bytes").arg(bytes);
}

SpecificationTerm cutTerm(const QString& term)
{
    SpecificationTerm cut;
    const qsizetype open = term.indexOf(QLatin1Char('('));
    const qsizetype comma = term.indexOf(QLatin1Char(','));
    const qsizetype close = term.indexOf(QLatin1Char(')'));
    cut.text = term;
    cut.name = term.left(open);
    // A text that does not convert gives 0 (the conversions report failure only through `ok`).
    cut.scale = piece(term, open, comma).toDouble(&cut.scaleConverts);
    cut.bins = piece(term, comma, close).toInt(&cut.binsConverts, 10);
    cut.kind = descriptorKindNamed(cut.name);
    if (!cut.kind)
        cut.status = TS_UNKNOWN_NAME;
    else if (cut.bins < 1)
        cut.status = TS_NO_BINS;
    else if (CGaussianFilter::gaussHalfWidth(cut.scale) < 0)
        cut.status = TS_UNUSABLE_SCALE;
    else
        cut.status = TS_OK;
    return cut;
}

QList<SpecificationTerm> cutSpecification(const QString& specification)
{
    QList<SpecificationTerm> terms;
    for (const QString& term : specification.split(QLatin1Char('+'), Qt::KeepEmptyParts))
        terms.append(cutTerm(term));
    return terms;
}

} // namespace tesk_detail
