// What a descriptor specification string must build, worked out independently of the library:
// the string is split at every "+", and each term is cut by position into a name (up to the first
// "("), a scale (from after the "(" to before the first ",") and a bin count (from after the ","
// to before the first ")"), a missing character counting as position -1 and a negative length as
// the rest of the term. Names other than the six kinds build no descriptor.
#ifndef TESK_FUZZ_SPECIFICATIONREFERENCE_H
#define TESK_FUZZ_SPECIFICATIONREFERENCE_H

#include <libTESK/CDescriptor.h>

#include <QString>
#include <QStringList>

#include <vector>

struct ReferenceTerm
{
    QString name;
    double scale;
    int bins;
    bool known;
    DescriptorType type;
};

inline std::vector<ReferenceTerm> referenceTerms(const QString& specification)
{
    static const struct
    {
        const char* name;
        DescriptorType type;
    } kinds[] = {{"L", DT_L}, {"Lx", DT_Lx}, {"Lxx", DT_Lxx}, {"Ly", DT_Ly}, {"Lyy", DT_Lyy}, {"Lxy", DT_Lxy}};

    std::vector<ReferenceTerm> terms;
    for (const QString& term : specification.split(QLatin1Char('+'), Qt::KeepEmptyParts)) {
        const qsizetype open = term.indexOf(QLatin1Char('('));
        const qsizetype comma = term.indexOf(QLatin1Char(','));
        const qsizetype close = term.indexOf(QLatin1Char(')'));
        ReferenceTerm t;
        t.name = term.left(open < 0 ? term.size() : open);
        t.scale = term.mid(open + 1, comma - open - 1).toDouble();
        t.bins = term.mid(comma + 1, close - comma - 1).toInt(nullptr, 10);
        t.known = false;
        t.type = DT_L;
        for (const auto& kind : kinds)
            if (t.name == QLatin1String(kind.name)) {
                t.known = true;
                t.type = kind.type;
            }
        terms.push_back(t);
    }
    return terms;
}

#endif
