// A specification string and a small picture through CSystem: the descriptors must be exactly
// those the string names, and the histogram either empty (for a refused system, border or
// picture) or a consistent count of the interior pixels; normalize, filter, serialize and the
// LibSVM array must agree with the map.
//
// Input: byte 0 picks the picture's type, bytes 1 and 2 its width and height, byte 3 the border
// and the filter fraction; then the specification (UTF-8) up to a zero byte; the rest are pixels.
#include "FuzzCheck.h"
#include "SpecificationReference.h"

#include <libTESK/CDescriptor.h>
#include <libTESK/CImage.h>
#include <libTESK/CMatrix.h>
#include <libTESK/CSystem.h>
#include <libTESK/CTesk.h>
#include <libTESK/global.h>

#include <QMap>
#include <QString>
#include <QStringList>
#include <QTextStream>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

QString messages;

bool sameDouble(double a, double b)
{
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

// Legal scales can ask for kernels of millions of taps; they only cost time, so such inputs are
// skipped. The half-width of the Gaussian kernel is max(1, ceil(3 sqrt(t))).
bool tooSlow(const std::vector<ReferenceTerm>& terms)
{
    if (terms.size() > 400)
        return true;
    double taps = 0.0;
    for (const ReferenceTerm& t : terms) {
        if (!t.known || !(t.scale >= 0.0) || std::isinf(t.scale))
            continue;
        const double d = std::ceil(3.0 * std::sqrt(t.scale));
        if (d > 20000.0)
            return true;
        taps += 2.0 * d + 1.0;
    }
    return taps > 200000.0;
}

// Every diagnostic begins with "ERROR: "; names may hold line feeds and one message has no end of
// line, so only the start of the text is checked. Then the text is cleared.
void checkMessages(bool expected)
{
    if (expected)
        CHECK(messages.startsWith(QLatin1String("ERROR: ")));
    else
        CHECK(messages.isEmpty());
    messages.clear();
}

QMap<int, double> parseSerialized(const QString& text)
{
    QMap<int, double> parsed;
    CHECK(text.isEmpty() || text.endsWith(QLatin1Char(' ')));
    for (const QString& item : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QStringList parts = item.split(QLatin1Char(':'));
        CHECK(parts.size() == 2);
        bool keyOk = false, valueOk = false;
        const int key = parts[0].toInt(&keyOk);
        const double value = parts[1].toDouble(&valueOk);
        CHECK(keyOk && valueOk && !parsed.contains(key));
        parsed.insert(key, value);
    }
    return parsed;
}

QMap<int, double> serializedAtFullPrecision(CTesk& histogram)
{
    QString text;
    QTextStream stream(&text);
    stream.setRealNumberPrecision(17);
    histogram.serialize(stream);
    stream.flush();
    return parseSerialized(text);
}

}   // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    aout.setString(&messages);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    const int typeChoice = data[0] % 5;
    const int width = 1 + data[1] % 16;
    const int height = 1 + data[2] % 16;
    const int border = int(data[3] % 8) - 1;
    const double fraction = (data[3] >> 3) / 16.0;
    size_t at = 4;
    const size_t specEnd = at + strnlen(reinterpret_cast<const char*>(data + at), size - at);
    const QString specification =
        QString::fromUtf8(reinterpret_cast<const char*>(data + at), qsizetype(specEnd - at));
    at = specEnd < size ? specEnd + 1 : size;

    const std::vector<ReferenceTerm> terms = referenceTerms(specification);
    if (tooSlow(terms))
        return 0;

    // The picture: RGB, grey, or the empty image.
    CImage image;
    if (typeChoice < 4) {
        const ImageType type = typeChoice < 2 ? IT_RGB : IT_GRAY;
        const int count = width * height * (type == IT_RGB ? 3 : 1);
        std::vector<char> pixels(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i)
            pixels[size_t(i)] = at < size ? char(data[at + size_t(i) % (size - at)]) : char(i * 37);
        image.createFromBuffer(pixels.data(), width, height, type);
    }

    CSystem system(specification);
    std::vector<const ReferenceTerm*> known;
    for (const ReferenceTerm& t : terms)
        if (t.known)
            known.push_back(&t);
    CHECK(system.descriptorList.descriptors.size() == qsizetype(known.size()));
    long long binProduct = 1;
    bool binsFit = !known.empty();
    bool filtersBuilt = true;
    for (size_t i = 0; i < known.size(); ++i) {
        const CDescriptor* d = system.descriptorList.descriptors[qsizetype(i)];
        CHECK(d && d->type == known[i]->type && d->bins == known[i]->bins);
        CHECK(sameDouble(d->scale, known[i]->scale));
        CHECK(d->type == DT_L ? (d->min == 0.0 && d->max == 255.0) : (d->min == -128.0 && d->max == 128.0));
        if (d->bins < 1)
            binsFit = false;
        else if (binsFit && (binProduct *= d->bins) > INT_MAX)
            binsFit = false;
        if (!(d->scale >= 0.0) || std::isinf(d->scale))
            filtersBuilt = false;
    }
    QString unknownNames;
    for (const ReferenceTerm& t : terms)
        if (!t.known)
            unknownNames += QStringLiteral("ERROR: Unknown descriptor '%1'\n").arg(t.name);
    CHECK(messages == unknownNames);
    messages.clear();

    CTesk* histogram = system.computeHistogram(image, border);
    CHECK(histogram);
    const bool accepted = binsFit && filtersBuilt && border >= 0 && image.data;
    const bool counted = accepted && width > 2 * border && height > 2 * border;
    checkMessages(!known.empty() && !accepted);
    if (!counted) {
        CHECK(histogram->histogram.isEmpty());
        CHECK(histogram->pixelCount == 0.0 && histogram->maxValue == -1.0);
    } else {
        const double pixels = double(width - 2 * border) * double(height - 2 * border);
        CHECK(histogram->pixelCount == pixels);
        double sum = 0.0, largest = -1.0;
        for (auto it = histogram->histogram.cbegin(); it != histogram->histogram.cend(); ++it) {
            CHECK(it.key() >= 0 && it.key() < binProduct);
            CHECK(it.value() >= 1.0 && it.value() == std::floor(it.value()));
            sum += it.value();
            largest = std::max(largest, it.value());
        }
        CHECK(sum == pixels && histogram->maxValue == largest);
    }

    // The same picture again gives the same histogram on every instruction set the processor has,
    // and so do the outputs counted by hand.
    for (VectorPath path : {VP_BASELINE, VP_AVX2})
        if (CMatrix::setVectorPath(path)) {
            CTesk* again = system.computeHistogram(image, border);
            CHECK(again->histogram == histogram->histogram && again->pixelCount == histogram->pixelCount &&
                  again->maxValue == histogram->maxValue);
            delete again;
        }
    CMatrix::setVectorPath(VP_AUTO);
    QList<CMatrix*> outputs = system.computeDescriptorOutputs(image);
    CHECK(outputs.size() == qsizetype(known.size()));
    CTesk byHand(outputs, system.descriptorList, border);
    CHECK(byHand.histogram == histogram->histogram);
    qDeleteAll(outputs);

    // Text form at the default precision: counts are small integers, written exactly.
    {
        QString text;
        QTextStream stream(&text);
        histogram->serialize(stream);
        stream.flush();
        CHECK(parseSerialized(text) == histogram->histogram);
    }

    const QMap<int, double> counts = histogram->histogram;
    histogram->normalize();
    CHECK(histogram->histogram.size() == counts.size());
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        CHECK(histogram->histogram.value(it.key()) == it.value() / histogram->pixelCount);
    CHECK(serializedAtFullPrecision(*histogram) == histogram->histogram);

    const QMap<int, double> normalized = histogram->histogram;
    histogram->filter(fraction);
    const double threshold = histogram->pixelCount * fraction;
    for (auto it = normalized.cbegin(); it != normalized.cend(); ++it)
        CHECK(histogram->histogram.contains(it.key()) == !(it.value() < threshold));

    CSvmNode* nodes = histogram->getLibSvmVector();
    CHECK(nodes);
    qsizetype i = 0;
    for (auto it = histogram->histogram.cbegin(); it != histogram->histogram.cend(); ++it, ++i)
        CHECK(nodes[i].index == it.key() && nodes[i].value == it.value());
    CHECK(nodes[i].index == -1 && nodes[i].value == 0.0);
    std::free(nodes);
    delete histogram;
    messages.clear();   // the second and third computations repeat the first one's messages
    return 0;
}
