#include "specification_terms.h"

#include "CFilter.h"
#include "descriptor_kinds.h"

#include <QChar>
#include <QStringList>

namespace {

// The text from one past `open` up to `close`, or to the end of the term when `close` lies before
// that start (a negative length to mid means "the rest"). A missing character has position -1, so a
// term without "(" is read from its beginning. Cutting by position, not by a grammar, keeps every
// term readable: Lx(2,16 reads as Lx(2,16, and Lx(2) gives texts that do not convert.
QString piece(const QString& term, qsizetype open, qsizetype close)
{
    return term.mid(open + 1, close - open - 1);
}

} // namespace

namespace tesk_detail {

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
