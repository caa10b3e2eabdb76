// A specification string cut into terms exactly as CSystem reads it: split at every "+" (empty
// terms kept), each term cut by position into a name, a scale and a bin count, numbers that do not
// convert read as 0. Each term also says whether it would make a descriptor that counts anything.
// Internal to the library (not installed), and hidden from its exported symbols.
//
//     for (const SpecificationTerm& term : cutSpecification(QStringLiteral("Lx(2,16)+Lz(1,8)")))
//         descriptorList.addDescriptor(term.name, term.scale, term.bins);   // Lz: TS_UNKNOWN_NAME
#ifndef LIBTESK_SPECIFICATION_TERMS_H
#define LIBTESK_SPECIFICATION_TERMS_H

#include <QList>
#include <QString>

namespace tesk_detail __attribute__((visibility("hidden"))) {

struct DescriptorKind;

enum TermStatus
{
    TS_OK,
    TS_UNKNOWN_NAME,      // the name is none of the six kinds: no descriptor is made
    TS_NO_BINS,           // fewer than one bin: the histogram refuses the system
    TS_UNUSABLE_SCALE     // the scale builds no Gaussian kernel (negative, NaN, infinite, too large)
};

struct SpecificationTerm
{
    QString text;                   // the term between its "+"s, as written
    QString name;
    double scale = 0.0;
    int bins = 0;
    bool scaleConverts = false;     // the scale text was a number; otherwise `scale` is 0
    bool binsConverts = false;      // the bin-count text was a whole number; otherwise `bins` is 0
    const DescriptorKind* kind = nullptr;   // null for an unknown name
    TermStatus status = TS_UNKNOWN_NAME;    // the first that applies, in the enumeration's order
};

// One term cut by position.
SpecificationTerm cutTerm(const QString& term);
// Every term of the specification, in order; an empty specification is one empty term.
QList<SpecificationTerm> cutSpecification(const QString& specification);

} // namespace tesk_detail

#endif
