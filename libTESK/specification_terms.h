// A specification string cut into terms exactly as CSystem reads it: split at every "+" (empty
// terms kept), each term cut by position into a name, a scale and a bin count, numbers that do not
// convert read as 0. Each term also says whether it would make a descriptor that counts anything.
// And the bytes of the kernels a filter cache holds for a list of terms, which CSpecification and
// CSystem hold to the same bound. Internal to the library (not installed), and hidden from its exported symbols.
//
//     for (const SpecificationTerm& term : cutSpecification(QStringLiteral("Lx(2,16)+Lz(1,8)")))
//         descriptorList.addDescriptor(term.name, term.scale, term.bins);   // Lz: TS_UNKNOWN_NAME
#ifndef LIBTESK_SPECIFICATION_TERMS_H
#define LIBTESK_SPECIFICATION_TERMS_H

#include <QList>
#include <QSet>
#include <QString>
#include <QtGlobal>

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

// The bytes of the kernels' elements that a filter cache holds once terms have registered their
// filters, term by term: for each distinct scale (matched exactly, 0 and -0 alike, as the cache
// matches them) that builds a kernel, its two Gaussian kernels of 2d + 1 doubles; for each
// distinct pair of derivative orders, its kernels of three doubles. Other allocations of a filter
// (its key, the matrix headers) are a few dozen bytes each and are not counted.
class KernelBytes
{
public:
    // What a term of the kind at the scale adds to the kernels counted so far: 0 when the cache
    // would hold its filters already.
    qint64 added(const DescriptorKind& kind, double scale) const;
    // Counts the term's kernels.
    void add(const DescriptorKind& kind, double scale);
    qint64 total() const { return bytes; }

    // The bytes of one Gaussian filter's kernels, 0 for a scale that builds none.
    static qint64 gaussian(double scale);

private:
    QSet<quint64> scales;   // the bits of each counted scale, -0 counted as 0
    QSet<int> orders;       // xOrder * 3 + yOrder of each counted derivative filter
    qint64 bytes = 0;
};

// A byte count as the messages give it, rounded up: "3.1 GB" from a gigabyte up, otherwise in
// whole megabytes ("275 MB"), in bytes below a megabyte.
QString byteFigure(qint64 bytes);

// One term cut by position.
SpecificationTerm cutTerm(const QString& term);
// Every term of the specification, in order; an empty specification is one empty term.
QList<SpecificationTerm> cutSpecification(const QString& specification);

} // namespace tesk_detail

#endif
