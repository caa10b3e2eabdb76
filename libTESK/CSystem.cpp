#include "CSystem.h"

#include "CChannelCache.h"
#include "CMatrix.h"
#include "CScaleSpaceCache.h"
#include "CTesk.h"
#include "allocation.h"
#include "global.h"

#include <QChar>
#include <QStringList>

#include <new>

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

CSystem::CSystem(QString specification)
{
    const QStringList terms = specification.split(QLatin1Char('+'), Qt::KeepEmptyParts);
    for (const QString& term : terms) {
        const qsizetype open = term.indexOf(QLatin1Char('('));
        const qsizetype comma = term.indexOf(QLatin1Char(','));
        const qsizetype close = term.indexOf(QLatin1Char(')'));
        const QString name = term.left(open);
        // A text that does not convert gives 0 (the conversions report failure only through `ok`).
        const double scale = piece(term, open, comma).toDouble();
        const int bins = piece(term, comma, close).toInt(nullptr, 10);
        descriptorList.addDescriptor(name, scale, bins);
    }
    descriptorList.createAllRequiredFilters(filterCache);
}

QList<CMatrix*> CSystem::computeDescriptorOutputs(const CImage& image) const
{
    // Both caches are local: nothing of one image survives into the next. They are destroyed in
    // reverse order, the samples before the channels they were made from.
    CChannelCache channelCache(image);
    descriptorList.createAllRequiredChannels(channelCache);
    CScaleSpaceCache scaleSpaceCache(channelCache, filterCache);
    descriptorList.createAllRequiredScales(scaleSpaceCache);
    return descriptorList.applyAll(channelCache, scaleSpaceCache, filterCache);
}

CTesk* CSystem::computeHistogram(const CImage& image, int border) const
{
    const QList<CMatrix*> outputs = computeDescriptorOutputs(image);
    // A refused construction still yields a histogram: an empty one, with the reason on aout.
    CTesk* histogram = new (std::nothrow) CTesk(outputs, descriptorList, border);
    if (!histogram)
        tesk_detail::reportOutOfMemory();
    for (CMatrix* output : outputs)
        delete output;
    return histogram;
}
