/*
 * Finds the stored models nearest to a picture and turns classification outcomes into printed
 * figures. findMeasure picks a comparison from a static table, nearestByVote runs it over the
 * models and votes among the closest, and NearestModel holds the arguments of that call, so load
 * has to succeed before classify dereferences the measure. Confusion stands apart from the
 * ranking: add fills a square table of counts, figures derives the shares from it and report
 * formats both. Classes travel as integer indices, and names appear only in the report.
 */
#include "recognition.h"

#include "folder_listing.h"

#include <libTESK/CDescriptorList.h>
#include <libTESK/CTeskComparison.h>

#include <QHash>

#include <algorithm>

namespace tesk {

const QList<Measure>& allMeasures()
{
    // findMeasure hands out pointers into this list, so it stays const and static: a changed or
    // rebuilt list would leave them dangling.
    static const QList<Measure> measures = {
        {"intersection", &CTeskComparison::intersection, true},
        {"chi2", &CTeskComparison::chiSquare, false},
        {"hellinger", &CTeskComparison::hellinger, false},
        {"l1", &CTeskComparison::l1, false},
    };
    return measures;
}

const Measure* findMeasure(const QString& name)
{
    // The match is exact and case-sensitive: "chi2" is found, "Chi2" gives null.
    for (const Measure& measure : allMeasures())
        if (name == QLatin1String(measure.name))
            return &measure;
    return nullptr;
}

QDataStream& operator<<(QDataStream& stream, const Nearest& found)
{
    // The model goes out as qint32, so its width in the stream does not depend on int. The order
    // of the three fields has to stay that of operator>>.
    return stream << qint32(found.model) << found.value << found.error;
}

QDataStream& operator>>(QDataStream& stream, Nearest& found)
{
    qint32 model = -1;
    stream >> model >> found.value >> found.error;
    found.model = model;
    return stream;
}

Nearest nearestByVote(const CTesk& picture, const std::vector<CTesk>& models, const QList<int>& classOf,
                      const Measure& measure, int k, int skip)
{
    // Kept sorted by insertion and never longer than k. With distances 0.5, 0.3, 0.5 and k = 2 it
    // grows to [0.5], then [0.3, 0.5]; the third model lands at position 2 and is dropped, so the
    // earlier 0.5 stays.
    std::vector<Nearest> ranked;   // the k nearest so far, nearest first
    for (int m = 0; m < int(models.size()); ++m) {
        if (m == skip)
            continue;
        const double value = measure.compute(picture, models[size_t(m)]);
        // Each comparison with NaN is false, so without this test the loop below would stop at
        // position 0 and rank the model first.
        if (value != value)
            continue;   // not a number: never nearer than anything
        size_t position = 0;
        while (position < ranked.size()
               && (measure.similarity ? ranked[position].value >= value : ranked[position].value <= value))
            ++position;
        // Also covers k = 0: nothing is ranked and the result keeps model -1.
        if (position >= size_t(k))
            continue;
        Nearest found;
        found.model = m;
        found.value = value;
        ranked.insert(ranked.begin() + std::ptrdiff_t(position), found);
        if (ranked.size() > size_t(k))
            ranked.pop_back();
    }
    QHash<int, int> votes;
    for (const Nearest& found : ranked)
        ++votes[classOf[found.model]];
    Nearest chosen;
    int chosenVotes = 0;
    // Walks from the nearest outwards and replaces the choice only on strictly more votes, which
    // settles ties and keeps the nearest model of the winning class. Ranked classes 2, 5, 5: the
    // first is chosen with 1 vote, the second replaces it with 2, the third does not, so the
    // second model is returned.
    for (const Nearest& found : ranked)
        if (votes[classOf[found.model]] > chosenVotes) {
            chosen = found;
            chosenVotes = votes[classOf[found.model]];
        }
    return chosen;
}

bool NearestModel::load(const ModelFile& file, QString& error)
{
    measure = findMeasure(file.measure);
    if (!measure) {
        // At this point the measure is null while the other fields keep their former values, so
        // classify must not be called after a failed load.
        error = QStringLiteral("damaged: unknown measure '%1'").arg(file.measure);
        return false;
    }
    k = file.k;
    // Parallel to the histograms: classify uses one index for both, so their order must not be
    // changed separately.
    labels = file.labels;
    histograms.clear();
    histograms.reserve(size_t(file.histograms.size()));
    // An empty pair of lists makes an empty histogram without a message; the bins are then set.
    static const CDescriptorList noDescriptors;
    for (const QMap<int, double>& bins : file.histograms) {
        histograms.emplace_back(QList<CMatrix*>(), noDescriptors, 0);
        histograms.back().histogram = bins;
    }
    return true;
}

int NearestModel::classify(const CTesk& picture) const
{
    // Model indices start at 0, so a skip of -1 leaves no model out.
    const Nearest found = nearestByVote(picture, histograms, labels, *measure, k, -1);
    return found.model < 0 ? -1 : labels[found.model];
}

Confusion::Confusion(const QStringList& classes)
    : classes(classes), counts(classes.size(), QList<int>(classes.size(), 0))
{
}

// Both arguments index the table unchecked and must lie in 0 to classes.size() - 1. The -1 that
// classify can return has to be handled before this call.
void Confusion::add(int truth, int predicted)
{
    ++counts[truth][predicted];
    ++total;
    if (truth == predicted)
        ++correct;
}

ClassFigures Confusion::figures() const
{
    ClassFigures figures;
    const qsizetype n = classes.size();
    // Row c sums to the pictures of class c, column c to the pictures classified as it. For counts
    // [[8, 2], [1, 9]], class 0 has support 10, predicted 9 and 8 hits: precision 0.889, recall
    // 0.800, F1 0.842.
    for (qsizetype c = 0; c < n; ++c) {
        int support = 0;
        int predicted = 0;
        for (qsizetype o = 0; o < n; ++o) {
            support += counts[c][o];
            predicted += counts[o][c];
        }
        // After a skipped class, positions in the figures no longer equal class indices;
        // figures.classes maps them back.
        if (support == 0 && predicted == 0)
            continue;
        const int hits = counts[c][c];
        ClassMeasures measures;
        measures.support = support;
        measures.precision = predicted > 0 ? double(hits) / predicted : 0.0;
        measures.recall = support > 0 ? double(hits) / support : 0.0;
        const double sum = measures.precision + measures.recall;
        measures.f1 = sum > 0.0 ? 2.0 * measures.precision * measures.recall / sum : 0.0;
        figures.classes << int(c);
        figures.measures << measures;
    }
    figures.accuracy = total > 0 ? double(correct) / total : 0.0;
    figures.macro.support = total;
    figures.weighted.support = total;
    const qsizetype used = figures.classes.size();
    // Sums first, divided below. The supports add up to the total, so a skipped class would not
    // change the weighted mean but would lower the macro one.
    for (const ClassMeasures& measures : figures.measures) {
        figures.macro.precision += measures.precision;
        figures.macro.recall += measures.recall;
        figures.macro.f1 += measures.f1;
        figures.weighted.precision += measures.precision * measures.support;
        figures.weighted.recall += measures.recall * measures.support;
        figures.weighted.f1 += measures.f1 * measures.support;
    }
    if (used > 0) {
        figures.macro.precision /= double(used);
        figures.macro.recall /= double(used);
        figures.macro.f1 /= double(used);
    }
    if (total > 0) {
        figures.weighted.precision /= total;
        figures.weighted.recall /= total;
        figures.weighted.f1 /= total;
    }
    return figures;
}

QString Confusion::report() const
{
    // All count columns share one width, that of the longest name or count, because the names also
    // head the columns.
    int width = 1;
    int firstWidth = 0;
    // Named as on the lines of the other outputs: a name with control characters stays one cell.
    QStringList names;
    for (const QString& name : classes) {
        names << escapedName(name);
        width = std::max(width, int(names.last().size()));
        firstWidth = std::max(firstWidth, int(names.last().size()));
    }
    for (const QList<int>& row : counts)
        for (int count : row)
            width = std::max(width, int(QString::number(count).size()));
    QString table = QStringLiteral("rows: true class, columns: predicted class\n");
    table += QString(firstWidth, QLatin1Char(' '));
    for (const QString& name : names)
        table += QStringLiteral("  ") + name.rightJustified(width);
    table += QLatin1Char('\n');
    for (qsizetype r = 0; r < classes.size(); ++r) {
        table += names[r].leftJustified(firstWidth);
        for (int count : counts[r])
            table += QStringLiteral("  ") + QString::number(count).rightJustified(width);
        table += QLatin1Char('\n');
    }
    if (total > 0) {
        const ClassFigures figures = this->figures();
        QStringList rowNames;
        for (int c : figures.classes)
            rowNames << names[c];
        const QString macroName = QStringLiteral("macro avg");
        const QString weightedName = QStringLiteral("weighted avg");
        const QString accuracyName = QStringLiteral("accuracy");
        // Starts from the longest of the three fixed row labels, so only class names can widen the
        // column.
        int nameWidth = int(weightedName.size());
        for (const QString& name : rowNames)
            nameWidth = std::max(nameWidth, int(name.size()));
        const QStringList headers = {QStringLiteral("precision"), QStringLiteral("recall"), QStringLiteral("f1-score"),
                                     QStringLiteral("support")};
        // No support exceeds the total, so the total's digits are enough for the whole column.
        const int supportWidth = std::max(int(headers[3].size()), int(QString::number(total).size()));
        const auto figure = [](double value, qsizetype width) {
            return QStringLiteral("  ") + QString::number(value, 'f', 3).rightJustified(width);
        };
        // Two characters wider than asked, to match the gap that figure puts before its number.
        const auto blank = [](qsizetype width) { return QString(width + 2, QLatin1Char(' ')); };
        const auto row = [&](const QString& name, const ClassMeasures& measures) {
            return name.leftJustified(nameWidth) + figure(measures.precision, headers[0].size())
                   + figure(measures.recall, headers[1].size()) + figure(measures.f1, headers[2].size())
                   + QStringLiteral("  ") + QString::number(measures.support).rightJustified(supportWidth)
                   + QLatin1Char('\n');
        };
        table += QLatin1Char('\n') + QString(nameWidth, QLatin1Char(' '));
        for (qsizetype h = 0; h < headers.size(); ++h)
            table += QStringLiteral("  ") + headers[h].rightJustified(h == 3 ? supportWidth : headers[h].size());
        table += QLatin1Char('\n');
        for (qsizetype r = 0; r < rowNames.size(); ++r)
            table += row(rowNames[r], figures.measures[r]);
        // Accuracy is a single value: it stands under f1-score, with the precision and recall
        // cells blank.
        table += QLatin1Char('\n') + accuracyName.leftJustified(nameWidth) + blank(headers[0].size())
                 + blank(headers[1].size()) + figure(figures.accuracy, headers[2].size()) + QStringLiteral("  ")
                 + QString::number(total).rightJustified(supportWidth) + QLatin1Char('\n');
        table += row(macroName, figures.macro);
        table += row(weightedName, figures.weighted);
        table += QLatin1Char('\n');
    }
    // Printed without pictures too, as 0.000 (0 of 0).
    table += QStringLiteral("accuracy: %1 (%2 of %3)\n")
                 .arg(total > 0 ? double(correct) / total : 0.0, 0, 'f', 3)
                 .arg(correct)
                 .arg(total);
    return table;
}

} // namespace tesk
