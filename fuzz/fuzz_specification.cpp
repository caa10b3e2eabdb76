// Any string through the user's specification parser: it never fails to answer; a refusal names
// a term and a reason; an accepted specification holds only terms a system can count with, its
// plain text builds a CSystem of exactly those descriptors, its canonical text parses back to the
// same terms, a string CSystem can read unaided gives the same descriptors both ways, and the
// kernels counted before building are those the system builds, within the bound. Read as a set
// of joint histograms, the same string gives what parse() gives when it holds no separator, and an
// accepted set is its histograms one after another, each accepted alone, its text read back.
//
// Input: the specification as UTF-8, all of it.
#include "FuzzCheck.h"

#include <libTESK/CDescriptor.h>
#include <libTESK/CDescriptorList.h>
#include <libTESK/CFilter.h>
#include <libTESK/CSpecification.h>
#include <libTESK/CSystem.h>
#include <libTESK/global.h>

#include <QString>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

QString messages;

bool sameBits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool sameTerm(const CSpecificationTerm& a, const CSpecificationTerm& b, bool withRange)
{
    return a.name == b.name && a.type == b.type && sameBits(a.scale, b.scale) && a.bins == b.bins &&
           (!withRange || (a.hasRange == b.hasRange && sameBits(a.min, b.min) && sameBits(a.max, b.max)));
}

void checkSystem(const CSystem& system, const QList<CSpecificationTerm>& terms, bool withRange)
{
    const QList<CDescriptor*>& descriptors = system.descriptorList.descriptors;
    CHECK(descriptors.size() == terms.size());
    for (qsizetype i = 0; i < terms.size(); ++i) {
        const CDescriptor* d = descriptors[i];
        CHECK(d->type == terms[i].type && sameBits(d->scale, terms[i].scale) && d->bins == terms[i].bins);
        if (withRange)
            CHECK(sameBits(d->min, terms[i].min) && sameBits(d->max, terms[i].max));
    }
}

// The bytes of the elements of every kernel the system's filters hold.
qint64 builtKernelBytes(const CSystem& system)
{
    qint64 elements = 0;
    for (const CFilter* filter : system.filterCache.filters) {
        if (const auto* gauss = dynamic_cast<const CGaussianFilter*>(filter))
            elements += qint64(gauss->verticalKernel.rows) * gauss->verticalKernel.cols +
                        qint64(gauss->horizontalKernel.rows) * gauss->horizontalKernel.cols;
        if (const auto* derivative = dynamic_cast<const CCartesianFilter*>(filter))
            elements += qint64(derivative->xKernel.rows) * derivative->xKernel.cols +
                        qint64(derivative->yKernel.rows) * derivative->yKernel.cols;
    }
    return elements * qint64(sizeof(double));
}

bool hasBlank(const QString& text)
{
    for (const char blank : {' ', '\t', '\n', '\v', '\f', '\r'})
        if (text.contains(QLatin1Char(blank)))
            return true;
    return false;
}

// Kernels of millions of taps cost only time: systems with them are not built.
bool cheapToBuild(const QList<CSpecificationTerm>& terms)
{
    if (terms.size() > 400)
        return false;
    double taps = 0.0;
    for (const CSpecificationTerm& term : terms)
        taps += 2.0 * CGaussianFilter::gaussHalfWidth(term.scale) + 1.0;
    return taps <= 200000.0;
}

// The string read as a set, against parse()'s reading of it.
void checkSet(const QString& text, const CSpecification& one)
{
    const CSpecification set = CSpecification::parseSet(text);
    const bool separated = !one.isValid() && one.errorTerm() == 0 &&
                           one.error().contains(QLatin1String("joint histograms separated by ';'"));
    if (!separated) {
        CHECK(set.isValid() == one.isValid() && set.error() == one.error() && set.errorTerm() == one.errorTerm());
        CHECK(set.canonicalText() == one.canonicalText() && set.histogramCount() == (one.isValid() ? 1 : 0));
        return;
    }
    if (!set.isValid()) {
        CHECK(!set.error().isEmpty() && set.histogramCount() == 0 && set.terms().isEmpty());
        CHECK(set.errorTerm() >= 0 && set.errorTerm() <= text.count(QLatin1Char('+')) + text.count(QLatin1Char(';')) + 1);
        return;
    }
    CHECK(set.histogramCount() >= 2 && set.kernelBytes() <= CSpecification::maxKernelBytes);
    qsizetype term = 0;
    qint64 keys = 0;
    int border = 0;
    for (int h = 0; h < set.histogramCount(); ++h) {
        const CSpecification alone = set.histogram(h);
        CHECK(alone.isValid() && alone.histogramCount() == 1);
        for (const CSpecificationTerm& t : alone.terms())
            CHECK(term < set.terms().size() && sameTerm(t, set.terms()[term++], true));
        // Each histogram's text is one parse() takes, to the same terms.
        const CSpecification reread = CSpecification::parse(alone.canonicalText());
        CHECK(reread.isValid() && reread.canonicalText() == alone.canonicalText());
        keys += alone.jointBins();
        border = std::max(border, alone.border());
    }
    CHECK(term == set.terms().size() && set.jointBins() == keys && set.border() == border);
    const CSpecification reread = CSpecification::parseSet(set.canonicalText());
    CHECK(reread.isValid() && reread.canonicalText() == set.canonicalText());
    CHECK(!set.createSystem());
    CHECK(messages.startsWith(QLatin1String("ERROR: '")));
    messages.clear();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    aout.setString(&messages);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const CSpecification specification = CSpecification::parse(text);
    CHECK(messages.isEmpty());
    checkSet(text, specification);

    if (!specification.isValid()) {
        const QString error = specification.error();
        const int position = specification.errorTerm();
        CHECK(!error.isEmpty() && !error.endsWith(QLatin1Char('.')));
        CHECK(position >= 0 && position <= text.count(QLatin1Char('+')) + 1);
        if (position == 0)
            CHECK((error.startsWith(QLatin1String("the specification '")) &&
                   (error.contains(QLatin1String("joint bins")) ||
                    error.contains(QLatin1String("joint histograms separated by ';'")))) ||
                  error.startsWith(QLatin1String("the specification is empty")) ||
                  error.startsWith(QLatin1String("the kernels of this specification need")));
        else
            CHECK(error.startsWith(QStringLiteral("term %1 ('").arg(position)) ||
                  error.startsWith(QStringLiteral("term %1 is empty").arg(position)) ||
                  error.startsWith(QLatin1String("unknown descriptor '")));
        CHECK(specification.terms().isEmpty() && specification.plainText().isEmpty() &&
              specification.border() == -1 && specification.jointBins() == 0 && specification.kernelBytes() == -1);
        CHECK(!specification.createSystem());
        CHECK(messages.isEmpty());
        return 0;
    }

    const QList<CSpecificationTerm>& terms = specification.terms();
    CHECK(specification.error().isEmpty() && specification.errorTerm() == 0 && !terms.isEmpty());
    qint64 joint = 1;
    int border = 0;
    for (const CSpecificationTerm& term : terms) {
        CHECK(term.name == CSpecification::kindName(term.type));
        CHECK(term.bins >= 1);
        joint *= term.bins;
        CHECK(joint <= INT_MAX);
        const int halfWidth = CGaussianFilter::gaussHalfWidth(term.scale);
        CHECK(halfWidth >= 1 && term.scale >= 0.0);
        CHECK(!CSpecification::isDerivative(term.type) || term.scale > 0.0);
        CHECK(std::isfinite(term.min) && std::isfinite(term.max) && term.min < term.max);
        border = std::max(border, halfWidth + (term.type == DT_L ? 0 : 1));
    }
    CHECK(specification.jointBins() == joint && specification.border() == border);
    CHECK(specification.kernelBytes() > 0 && specification.kernelBytes() <= CSpecification::maxKernelBytes);

    // Both texts read back: the plain one without ranges, the canonical one with them.
    const CSpecification plain = CSpecification::parse(specification.plainText());
    const CSpecification canonical = CSpecification::parse(specification.canonicalText());
    CHECK(plain.isValid() && canonical.isValid());
    CHECK(plain.terms().size() == terms.size() && canonical.terms().size() == terms.size());
    for (qsizetype i = 0; i < terms.size(); ++i) {
        CHECK(sameTerm(plain.terms()[i], terms[i], false) && !plain.terms()[i].hasRange);
        CHECK(sameTerm(canonical.terms()[i], terms[i], true));
    }
    CHECK(canonical.canonicalText() == specification.canonicalText());

    if (!cheapToBuild(terms))
        return 0;
    {
        const CSystem system(specification.plainText());
        checkSystem(system, terms, false);
        CHECK(CSpecification::border(system) == border);
        CHECK(builtKernelBytes(system) == specification.kernelBytes());
    }
    {
        const std::unique_ptr<CSystem> system(specification.createSystem());
        CHECK(system);
        checkSystem(*system, terms, true);
    }
    // Written without blanks or ranges, the user's form is one CSystem reads as it stands.
    bool plainForm = !hasBlank(text);
    for (const CSpecificationTerm& term : terms)
        plainForm = plainForm && !term.hasRange;
    if (plainForm) {
        const CSystem system(text);
        checkSystem(system, terms, false);
    }
    CHECK(messages.isEmpty());
    return 0;
}
