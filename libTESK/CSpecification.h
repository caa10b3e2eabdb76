// A descriptor specification as users write it, checked before a system is built from it; the
// names of the descriptor kinds; and the border a specification needs.
//
//     CSpecification specification = CSpecification::parse("Lx(2, 16) + Ly(2,16,-32,32)");
//     if (!specification.isValid()) {
//         aout << specification.error() << Qt::endl;   // names the term and the reason
//         return;
//     }
//     CSystem* system = specification.createSystem();  // the caller deletes it
//     CTesk* histogram = system->computeHistogram(image, specification.border());   // border 6
//
// Every program that takes a specification from a user reads it here, so that all of them accept
// the same strings:
//   - terms NAME(SCALE,BINS) or NAME(SCALE,BINS,LO,HI) joined by "+"; blanks anywhere are ignored,
//     a blank being any ASCII white space (space, tab, line feed, carriage return, vertical tab,
//     form feed), so that a specification may be wrapped over lines; NAME is L, Lx, Lxx, Ly, Lyy
//     or Lxy, case included;
//   - exactly one pair of brackets per term, with nothing after the closing one, and between them
//     only what numbers and the commas between them are written with (letters, digits, ".", "-"),
//     so that "Lx(2;16)" is refused for its ';';
//   - every number converts in full (nothing silently becomes 0); BINS is a whole number from 1,
//     written in digits: "16.0" and "1e3" are refused with the digits to write instead, since a
//     count written with a point or an exponent is more often a slip than meant;
//   - SCALE builds a Gaussian kernel (from 0 up to about 7.8e12) and is above 0 for a derivative
//     kind, whose output at scale 0 is 0 everywhere;
//   - LO and HI, when given, are finite with LO < HI: the range the term's values are quantised
//     over in place of the kind's fixed range (0 .. 255 for L, -128 .. 128 otherwise);
//   - the product of the bin counts stays within 2^31 - 1, the largest histogram key;
//   - the kernels of all its distinct filters take at most maxKernelBytes (below).
// An unknown name in any term is reported first (a misspelt kind explains the other terms'
// troubles); otherwise the first refused term. Terms are reported by their position from 1 and
// their text. Blanks go before anything else, so "Lx(2,1 6)" has 16 bins.
//
// The kernels' bound. A system builds its kernels when it is built, before any picture: for each
// distinct scale t two Gaussian kernels of 2d + 1 doubles, d = ceil(3 sqrt(t)), about 96 sqrt(t)
// bytes (scales match exactly, so L(2,8)+Lx(2.0,8) share one; the derivative kernels are a few
// dozen bytes). One term may take 268 MB, at the widest kernel the filters build (d = 2^23), and
// without a bound on their sum twelve such terms, 155 characters, took 3 GB in every process that
// read them. The bound is 500 MB. It is not lower, so that no scale is refused for its own kernel:
// pictures may be up to 2^31 - 1 pixels wide, wider than any kernel built, so no width is useless;
// and a kernel is never cut narrower to fit, since every tap is divided by the sum of all of them
// and a narrower kernel is another kernel. It is not higher, because beside the widest kernel it
// still holds a second nearly as wide (up to a scale of about 5.8e12) and any number of ordinary
// ones, while a third such kernel would be of use only on pictures millions of pixels wide, and
// would be held by every process that reads the specification (each worker of a pool) before its
// first picture. A specification beyond it is refused as a whole, with the figure: "the kernels of
// this specification need 3.1 GB; the bound is 500 MB ...".
//
// Sets of joint histograms. parseSet reads a text that may hold several joint histograms, each its
// own "+"-joined list of terms, separated by ";": "Lx(1,8)+Ly(1,8); Lxx(1,6)+Lyy(1,6)+Lxy(1,6)".
// A ";" between brackets is no separator (it is refused with its term, as "Lx(2;16)" always was),
// and no text that parse() accepted holds a ";" elsewhere, so the two read every text without one
// alike. Each histogram's terms are checked as above, with the terms numbered through the whole
// text (the first term of the second histogram above is term 3); an empty histogram ("Lx(1,8);")
// is refused with its term's position; the product of the bin counts is bounded per histogram,
// since each has keys of its own; the kernels' bound holds for the whole set, whose histograms
// share their kernels. parse() takes one joint histogram and refuses a set with a line that says
// so, so that a program that computes one histogram per picture never reads a set by mistake. For
// a set, terms() holds every term, histogram after histogram; histogram(h) is one of them as a
// specification of its own; plainText() and canonicalText() join the histograms with ";" (which
// CSystem(QString) does not read, and parseSet reads back); createSystem() refuses it (one system
// computes one joint histogram: CSystemSet computes a set).
//
// Two deliberate departures from the descriptors' own rules. A descriptor's range is fixed by its
// kind when it is constructed; createSystem sets the public `min` and `max` afterwards, from the
// ranges given here. And CSystem(QString) keeps its own reading of a string, by position and
// without these checks or ranges (but with the kernels' bound, term by term): plainText() is
// written in a form that it reads back to the same descriptors.
#ifndef LIBTESK_CSPECIFICATION_H
#define LIBTESK_CSPECIFICATION_H

#include "CDescriptor.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

class CStatus;
class CSystem;

struct CSpecificationTerm
{
    QString text;          // the term as written, without the blanks around it
    QString name;          // "Lx", ... (blanks removed)
    DescriptorType type = DT_L;
    double scale = 0.0;
    int bins = 0;
    bool hasRange = false; // whether the term gave LO and HI
    double min = 0.0;      // the range given, or the kind's fixed range
    double max = 0.0;
};

class CSpecification
{
public:
    // The most bytes the kernels of one specification's distinct filters may take (see above).
    static constexpr qint64 maxKernelBytes = 500000000;

    // The specification read from `text`. Never fails: a refused text gives an invalid result
    // whose error() says why.
    static CSpecification parse(const QString& text);
    // As parse(), for a text that may hold several joint histograms separated by ";" (see above).
    // A text without a ";" outside brackets is read exactly as parse() reads it.
    static CSpecification parseSet(const QString& text);

    bool isValid() const;
    // Empty when valid; otherwise one line for the user, without "ERROR: " and without a final
    // full stop.
    QString error() const;
    // The position from 1 of the refused term; 0 when valid or when the whole specification is
    // refused (empty, too many joint bins, kernels beyond the bound, or a set read by parse()).
    int errorTerm() const;

    // The terms in order, histogram after histogram; empty when invalid.
    const QList<CSpecificationTerm>& terms() const;
    // The product of the bin counts; for a set, the sum of its histograms' products (the keys one
    // cell of every histogram spans together). 0 when invalid.
    qint64 jointBins() const;
    // The joint histograms: 1 for a specification of one, 0 when invalid.
    int histogramCount() const;
    // Joint histogram h (from 0) as a specification of its own, its terms as the set holds them;
    // the specification itself when it holds one. Invalid, the error saying why, when h is out of
    // range or this specification is invalid.
    CSpecification histogram(int h) const;
    // The bytes of the kernels a system of this specification builds (the elements of every
    // distinct filter's kernels), at most maxKernelBytes; -1 when invalid.
    qint64 kernelBytes() const;
    // The smallest border whose pixels see no padding through any kernel: for each term the
    // Gaussian half-width max(1, ceil(3 sqrt(scale))), plus 1 for a derivative kind, whose
    // three-tap kernel reaches one pixel further; the largest over the terms. -1 when invalid.
    int border() const;
    // The bytes of memory one pixel of a picture takes while its histogram is computed. 4 when
    // CSystem::computeHistogram forms it by bands (every specification whose Gaussians are at
    // most 1025 taps, scales up to about 29,000): the 3 of an RGB picture, and 1 for the bands,
    // which hold a few dozen rows of the picture's width whatever its height (less than a byte a
    // pixel from about 600 rows on). Otherwise, on the whole-matrix path, the 3 of the picture
    // plus a double for each matrix alive at the peak, which is reached once the outputs are
    // made and the caches still hold their matrices: the intensity channel, one sample for each
    // distinct scale and one output for each term (35 for Lx(2,16)+Ly(2,16): one channel, one
    // sample, two outputs; for a set, one output for each distinct kind and scale, since
    // CSystemSet computes each once). The histogram's own bins are not counted: they are at most
    // jointBins(), whatever the picture's size. -1 when invalid.
    qint64 bytesPerPixel() const;

    // NAME(SCALE,BINS) for every term, joined by "+", each scale in the shortest form that reads
    // back to the same double; CSystem(QString) reads it to exactly these descriptors. No ranges.
    // A set's histograms are joined by ";". Empty when invalid.
    QString plainText() const;
    // As plainText(), with NAME(SCALE,BINS,LO,HI) for the terms that gave a range: parse() reads
    // it back to equal terms. Empty when invalid.
    QString canonicalText() const;

    // The same terms, term i quantised over ranges[i] (first LO, then HI) whether or not it gave a
    // range: what parse() reads from canonicalText() with those ranges written in. Invalid when this
    // specification is, when the counts differ, or when a range is refused as parse() refuses it
    // (not finite, or LO not below HI), the error naming the term.
    CSpecification withRanges(const QList<QPair<double, double>>& ranges) const;

    // A new system of plainText() whose descriptors carry the terms' ranges; null when invalid,
    // for a set of more than one joint histogram (with a line on aout naming CSystemSet), or when
    // memory is exhausted ("ERROR: Out of memory!" on aout). The caller owns the returned system
    // and deletes it.
    CSystem* createSystem() const;
    // The same system; `status` (may be null) gets SC_BAD_SPECIFICATION with error() as its
    // message when this specification is invalid (still without a line on aout), or
    // SC_OUT_OF_MEMORY (CStatus.h).
    CSystem* createSystem(CStatus* status) const;

    // "L", "Lx", "Lxx", "Ly", "Lyy", "Lxy": the kinds in the order of DescriptorType.
    static QStringList kindNames();
    // The name of a kind; empty for a value that is none of the six.
    static QString kindName(DescriptorType type);
    // Whether the kind is a derivative (every kind but L); false for a value that is none of the six.
    static bool isDerivative(DescriptorType type);
    // border() for a system however it was built: the largest half-width plus derivative reach over
    // its descriptors, 0 for none, -1 when a descriptor's scale builds no kernel.
    static int border(const CSystem& system);
    // bytesPerPixel() for a system however it was built: 4 when the bands serve it, the
    // whole-matrix path's figure when they do not (a descriptor or filter of a class of the
    // caller's, kernels changed after construction; see CSystem.h), and 3, the picture alone,
    // for a system without descriptors, which requests no channel.
    static qint64 bytesPerPixel(const CSystem& system);

private:
    CSpecification() = default;
    static CSpecification read(const QString& text, bool set);

    QList<CSpecificationTerm> termList;
    QList<int> histogramSizes;   // the terms of each joint histogram, in order; empty when invalid
    QString errorText;
    int errorPosition = 0;
    qint64 kernelTotal = 0;   // kernelBytes() of a valid specification
};

#endif
