/*
 * Finds the stored model closest to a picture by a named comparison measure and a vote among the k
 * nearest, and tallies how predicted classes match true ones. A measure is picked by name from one
 * shared table, and its similarity flag tells the vote whether larger or smaller values are
 * nearer. The stream operators carry a vote's result through a QDataStream. The confusion table is
 * filled one prediction at a time, then rendered as text.
 */
#include "recognition.h"

#include "console.h"

#include <libTESK/CTeskComparison.h>

#include <QHash>

#include <algorithm>

namespace tesk {

const QList<Measure>& allMeasures()
{
    // Built once and kept until the program ends, so the pointers findMeasure returns into it stay
    // valid.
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
    for (const Measure& measure : allMeasures())
        if (name == QLatin1String(measure.name))
            return &measure;
    return nullptr;
}

QDataStream& operator<<(QDataStream& stream, const Nearest& found)
{
    // The fields must be written in the order the reading operator takes them, with the model as a
    // fixed 32-bit integer.
    return stream << qint32(found.model) << found.value << found.error;
}

QDataStream& operator>>(QDataStream& stream, Nearest& found)
{
    qint32 model = -1;
    stream >> model >> found.value >> found.error;
    found.model = model;
    return stream;
}

// Keeps a sorted list of at most k candidates while scanning, then lets them vote by class. The
// model at index skip is left out; an index outside the list, such as -1, leaves none out.
Nearest nearestByVote(const CTesk& picture, const std::vector<CTesk>& models, const QList<int>& classOf,
                      const Measure& measure, int k, int skip)
{
    std::vector<Nearest> ranked;   // the k nearest so far, nearest first
    for (int m = 0; m < int(models.size()); ++m) {
        if (m == skip)
            continue;
        const double value = measure.compute(picture, models[size_t(m)]);
        if (value != value)
            continue;   // not a number: never nearer than anything
        size_t position = 0;
        // Passing equal values too keeps the earlier model ahead on a tie.
        while (position < ranked.size()
               && (measure.similarity ? ranked[position].value >= value : ranked[position].value <= value))
            ++position;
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
    // Walking nearest first with a strict comparison gives a tied vote to the class with the
    // nearest member. With k = 3 and ranked classes 1, 0, 0, class 0 wins 2 to 1 and its nearer
    // model is returned. If nothing was ranked, the default Nearest comes back.
    for (const Nearest& found : ranked)
        if (votes[classOf[found.model]] > chosenVotes) {
            chosen = found;
            chosenVotes = votes[classOf[found.model]];
        }
    return chosen;
}

Confusion::Confusion(const QStringList& classes)
    : classes(classes), counts(classes.size(), QList<int>(classes.size(), 0))
{
}

void Confusion::add(int truth, int predicted)
{
    // Both arguments must be valid indices into classes.
    ++counts[truth][predicted];
    ++total;
    if (truth == predicted)
        ++correct;
}

QString Confusion::report() const
{
    int width = 1;
    int firstWidth = 0;
    // Named as on the lines of the other outputs: a name with control characters stays one cell.
    QStringList names;
    for (const QString& name : classes) {
        names << escapedForLine(name);
        width = std::max(width, int(names.last().size()));
        firstWidth = std::max(firstWidth, int(names.last().size()));
    }
    // Count columns share one width, so it must fit the longest number as well as the longest
    // name.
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
    table += QStringLiteral("accuracy: %1 (%2 of %3)\n")
                 .arg(total > 0 ? double(correct) / total : 0.0, 0, 'f', 3)
                 .arg(correct)
                 .arg(total);
    return table;
}

} // namespace tesk
