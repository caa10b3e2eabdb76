#include "commands.h"

#include "console.h"
#include "histograms.h"
#include "library_messages.h"
#include "classifiers.h"
#include "default_settings.h"
#include "model_features.h"
#include "model_file.h"
#include "pictures.h"
#include "recognition.h"
#include "workers.h"

#include <libTESK/CFileWriter.h>
#include <libTESK/CImage.h>
#include <libTESK/CMatrix.h>
#include <libTESK/CRangeFit.h>
#include <libTESK/CSpecification.h>
#include <libTESK/CSystem.h>
#include <libTESK/CSystemSet.h>

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <vector>

#include <unistd.h>

namespace tesk {

namespace {

// Exponents of 2 searched, from `first` towards `last` in steps of `step`, both ends included
// when the steps meet them.
struct Log2Range
{
    int first = 0;
    int last = 0;
    int step = 2;

    QList<int> exponents() const
    {
        QList<int> values;
        for (int e = first; first <= last ? e <= last : e >= last; e += first <= last ? step : -step)
            values << e;
        return values;
    }
    QByteArray text() const { return QByteArray::number(first) + ':' + QByteArray::number(last) + ':' + QByteArray::number(step); }
};

// LibSVM's usual grid, in the order it is searched: C 2^-5 .. 2^15, gamma 2^3 .. 2^-15. LIBLINEAR's
// best C lies lower (its loss is summed over one class against all the rest): 2^-11 .. 2^5.
constexpr Log2Range libSvmCRange = {-5, 15, 2};
constexpr Log2Range libLinearCRange = {-11, 5, 2};
constexpr Log2Range gammaRange = {3, -15, 2};
constexpr int largestExponent = 60;   // 2^60 and 2^-60 are still far from a double's limits

// Reads A:B or A:B:STEP; false after the usage error.
bool readLog2Range(const QCommandLineParser& parser, const QString& name, Log2Range& range)
{
    if (!parser.isSet(name))
        return true;
    QString text;
    if (!readOption(parser, name, text))
        return false;
    const QStringList parts = text.split(QLatin1Char(':'));
    bool ok = parts.size() == 2 || parts.size() == 3;
    QList<int> numbers;
    for (const QString& part : parts) {
        bool read = false;
        numbers << part.toInt(&read);
        ok = ok && read;
    }
    ok = ok && std::abs(numbers[0]) <= largestExponent && std::abs(numbers[1]) <= largestExponent
         && (parts.size() == 2 || (numbers[2] >= 1 && numbers[2] <= 2 * largestExponent));
    if (!ok) {
        usageError(QStringLiteral("--%1 needs A:B or A:B:STEP, whole exponents from -%2 to %2 and a step from 1 up, "
                                  "not '%3'")
                       .arg(name)
                       .arg(largestExponent)
                       .arg(text));
        return false;
    }
    range = {numbers[0], numbers[1], parts.size() == 3 ? numbers[2] : 2};
    return true;
}

QList<QCommandLineOption> trainOptions()
{
    return describedOptions(OptionUse::Train);
}

struct TrainSettings
{
    QString folder;
    QString output;
    int grid = 1;
    bool fitRanges = false;
    double quantile = CRangeFit::defaultQuantile;
    double power = 0.5;
    SvmSettings svm;
    bool search = false;
    int folds = 5;
    double holdout = 0;   // the fraction validated on instead of folds, when above 0
    Log2Range cRange = libSvmCRange;
    Log2Range gammaRange = tesk::gammaRange;
    unsigned seed = 1;
    bool nearest = false;
    const Measure* measure = nullptr;
    int k = 1;
    QByteArray defaults;   // what the defaults chose: "descriptor solver", "descriptor", "solver" or empty
};

// False after a usage error.
bool readTrainSettings(const QCommandLineParser& parser, TrainSettings& settings)
{
    const auto refuse = [](const QString& text) {
        usageError(text);
        return false;
    };
    const auto given = [&](const char* option) { return parser.isSet(QLatin1String(option)); };
    settings.folder = parser.value(QStringLiteral("classes"));
    settings.output = parser.value(QStringLiteral("output"));
    if (settings.folder.isEmpty())
        return refuse(QStringLiteral("train needs --classes DIR"));
    if (settings.output.isEmpty())
        return refuse(QStringLiteral("train needs --output MODEL"));
    if (!parser.positionalArguments().isEmpty())
        return refuse(QStringLiteral("train takes its pictures from --classes DIR, not from arguments"));
    settings.nearest = given("nearest");
    if (excludedBeside(parser, OptionUse::Train, QStringLiteral("nearest")))
        return false;
    for (const char* option : {"measure", "k"})
        if (!settings.nearest && given(option))
            return refuse(QStringLiteral("%1 does not go without --nearest").arg(typedName(QLatin1String(option))));
    if (!readOption(parser, QStringLiteral("grid"), settings.grid))
        return false;
    settings.fitRanges = given("fit-ranges");
    if (given("quantile") && !settings.fitRanges)
        return refuse(QStringLiteral("--quantile goes with --fit-ranges"));
    if (!readOption(parser, QStringLiteral("quantile"), settings.quantile)
        || !readOption(parser, QStringLiteral("seed"), settings.seed))
        return false;
    if (settings.nearest) {
        settings.power = 1.0;
        return readMeasure(parser, settings.measure) && readOption(parser, QStringLiteral("k"), settings.k);
    }
    QString solver, kernel;
    if (!readOption(parser, QStringLiteral("power"), settings.power) || !readOption(parser, QStringLiteral("solver"), solver)
        || !readOption(parser, QStringLiteral("kernel"), kernel))
        return false;
    if (solver == QLatin1String("liblinear")) {
        settings.svm.solver = ModelFile::LibLinear;
        settings.cRange = libLinearCRange;
    }
    if (excludedBeside(parser, OptionUse::Train, QStringLiteral("solver")))
        return false;
    settings.svm.rbf = settings.svm.solver == ModelFile::LibSvm && kernel == QLatin1String("rbf");
    settings.search = given("search");
    if (excludedBeside(parser, OptionUse::Train, QStringLiteral("search")))
        return false;
    for (const char* option : {"folds", "holdout", "c-range", "gamma-range"})
        if (given(option) && !settings.search)
            return refuse(QStringLiteral("--%1 goes with --search").arg(QLatin1String(option)));
    if (excludedBeside(parser, OptionUse::Train, QStringLiteral("folds")))
        return false;
    if (given("gamma-range") && !settings.svm.rbf)
        return refuse(QStringLiteral("--gamma-range is the RBF kernel's; the linear kernel has no gamma"));
    if (given("g") && !settings.svm.rbf)
        return refuse(QStringLiteral("-g is the RBF kernel's gamma; the linear kernel has none"));
    settings.svm.probability = given("probability");
    // Each of the N x N cells of each of a set's H histograms adds up to 2 to a squared distance:
    // scaled so that the kernel sees the distances of a grid, or of a set, as it sees one cell's.
    const int histograms = std::max(1, CSpecification::parseSet(parser.value(QStringLiteral("spec"))).histogramCount());
    settings.svm.gamma = 1.0 / (double(histograms) * double(settings.grid) * double(settings.grid));
    return readOption(parser, QStringLiteral("c"), settings.svm.c)
           && (!given("g") || readOption(parser, QStringLiteral("g"), settings.svm.gamma))
           && readOption(parser, QStringLiteral("folds"), settings.folds)
           && (!given("holdout") || readOption(parser, QStringLiteral("holdout"), settings.holdout))
           && readLog2Range(parser, QStringLiteral("c-range"), settings.cRange)
           && readLog2Range(parser, QStringLiteral("gamma-range"), settings.gammaRange);
}

// The training pictures and their classes.
struct TrainingSet
{
    QStringList paths;
    QList<int> labels;
    QStringList classes;
    int border = 0;
    PictureReading reading;   // --no-orientation and the bound on a picture's size
};

// What a worker sends back of one picture for the range fit: its count of interior pixels, and the
// values of every term at some of them (all, in row order, or those asked for), term after term.
struct InteriorValues
{
    bool ok = false;
    QString error;           // why the picture failed, for the user
    QStringList messages;    // what the library wrote while the outputs were computed
    qint64 pixels = 0;       // inside the border
    qint32 rows = 0;         // of the values of one term: the interior, or 1 x the pixels asked for
    qint32 cols = 0;
    QByteArray values;       // the doubles as this machine holds them: both ends run this program

    static InteriorValues lost(const QString& why)
    {
        InteriorValues result;
        result.error = why;
        return result;
    }
};

QDataStream& operator<<(QDataStream& stream, const InteriorValues& result)
{
    return stream << result.ok << result.error << result.messages << result.pixels << result.rows << result.cols
                  << result.values;
}

QDataStream& operator>>(QDataStream& stream, InteriorValues& result)
{
    stream >> result.ok >> result.error >> result.messages >> result.pixels >> result.rows >> result.cols
        >> result.values;
    if (stream.status() == QDataStream::Ok && result.ok
        && (result.pixels <= 0 || result.rows < 0 || result.cols < 0 || qint64(result.rows) * result.cols > result.pixels))
        stream.setStatus(QDataStream::ReadCorruptData);
    return stream;
}

// The picture's interior pixel count, with no system; with one, the values at `positions` (offsets
// into the interior in row order, ascending), or at every interior pixel when `positions` is null.
InteriorValues interiorValues(const CSystem* system, const QString& path, int border, const PictureReading& reading,
                              const std::vector<qint64>* positions)
{
    InteriorValues result;
    CImage image;
    if (!loadWithBorder(path, reading, border, image, result.error))
        return result;
    const qint64 rows = qint64(image.height) - 2 * qint64(border);
    const qint64 cols = qint64(image.width) - 2 * qint64(border);
    result.pixels = rows * cols;
    if (!system || (positions && positions->empty())) {
        result.ok = true;
        return result;
    }
    MessageCapture capture;
    CStatus status;
    const QList<CMatrix*> outputs = system->computeDescriptorOutputs(image, &status);
    bool complete = !outputs.isEmpty();
    for (const CMatrix* output : outputs)
        complete = complete && output && output->data && output->rows == image.height && output->cols == image.width;
    if (complete) {
        result.rows = positions ? 1 : qint32(rows);
        result.cols = positions ? qint32(positions->size()) : qint32(cols);
        const qint64 count = qint64(result.rows) * result.cols;
        try {
            result.values.resize(qsizetype(outputs.size() * count * qint64(sizeof(double))));
            double* to = reinterpret_cast<double*>(result.values.data());
            for (const CMatrix* output : outputs) {
                if (positions) {
                    for (qint64 at : *positions)
                        *to++ = output->data[(border + at / cols) * qint64(output->cols) + border + at % cols];
                } else {
                    for (qint64 r = border; r < border + rows; ++r, to += cols)
                        std::memcpy(to, output->data + r * output->cols + border, size_t(cols) * sizeof(double));
                }
            }
        } catch (const std::bad_alloc&) {
            complete = false;
            result.error = QStringLiteral("out of memory for its values");
        }
    }
    qDeleteAll(outputs);
    // The library's refusal lines are the picture's reason; whether it was refused is the status's.
    const QStringList reasons = libraryReasons(capture.lines(), result.messages);
    if (!status.isOk())
        result.error = refusalReason(status, reasons);
    else if (!complete && result.error.isEmpty())
        result.error = QStringLiteral("its outputs were refused");
    result.ok = complete && status.isOk();
    if (!result.ok)
        result.values.clear();
    return result;
}

// Which pixels a sampled fit of `total` pixels ends with, as CRangeFit draws them: the first
// `sample` fill the slots, and pixel i after them takes slot draw * (i + 1) / 2^64 of the 64-bit
// Mersenne Twister's (i - sample)-th draw when that is below `sample`. Pixels between each
// picture's first and the next one's are that picture's: for each, the positions in its interior
// (ascending) and the slots they end in. False when memory runs out.
bool sampledPixels(qint64 total, qint64 sample, std::uint64_t seed, const std::vector<qint64>& first,
                   std::vector<std::vector<qint64>>& positions, std::vector<std::vector<qint32>>& slots)
{
    try {
        std::vector<qint64> writer(static_cast<size_t>(sample));
        for (qint64 s = 0; s < sample; ++s)
            writer[size_t(s)] = s;
        std::mt19937_64 random(seed);
        for (qint64 i = sample; i < total; ++i) {
            const qint64 slot = qint64((static_cast<unsigned __int128>(random()) * std::uint64_t(i + 1)) >> 64);
            if (slot < sample)
                writer[size_t(slot)] = i;
        }
        std::vector<qint32> order(static_cast<size_t>(sample));
        for (qint64 s = 0; s < sample; ++s)
            order[size_t(s)] = qint32(s);
        std::sort(order.begin(), order.end(), [&](qint32 a, qint32 b) { return writer[size_t(a)] < writer[size_t(b)]; });
        positions.assign(first.size() - 1, {});
        slots.assign(first.size() - 1, {});
        size_t picture = 0;
        for (qint32 slot : order) {
            const qint64 pixel = writer[size_t(slot)];
            while (pixel >= first[picture + 1])
                ++picture;
            positions[picture].push_back(pixel - first[picture]);
            slots[picture].push_back(slot);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// A specification of one joint histogram with the ranges fitted over the pictures at `use`; empty
// after the messages when a picture cannot be read or nothing can be fitted.
//
// A sampled fit (past 2^22 interior pixels) draws its sample in the order the pixels come, so with
// `jobs` workers the fit is still made here, to the ranges of one process to the last bit. The
// workers first count each picture's interior pixels; up to the exact limit they then send back
// every value, which the fit takes in picture order. Beyond it only the values the sample ends
// with travel: which pixels those are follows from the pixel count and the seed alone, and their
// quantiles are the sampled fit's.
std::optional<CSpecification> fitTerms(const CSpecification& specification, const TrainingSet& set,
                                       const QList<int>& use, const TrainSettings& settings, int jobs)
{
    const std::unique_ptr<CSystem> system(specification.createSystem());
    if (!system)
        return std::nullopt;
    const qint64 terms = specification.terms().size();
    QStringList lines;
    std::unique_ptr<CRangeFit> fit;
    {
        MessageCapture capture;
        // Fed the interiors only, so that no border is left to take off.
        fit = std::make_unique<CRangeFit>(specification, 0, settings.quantile, settings.seed);
        lines = capture.lines();
    }
    bool failed = false;
    const auto fail = [&](const QString& path, const QString& why) {
        printError(QStringLiteral("%1: %2").arg(path, why));
        failed = true;
    };

    // Each picture's first interior pixel, counted over all of them, and one past the last.
    std::vector<qint64> first(size_t(use.size()) + 1, 0);
    if (jobs > 1 && use.size() > 1) {
        runInOrder<InteriorValues>(
            int(use.size()), jobs,
            [&](int k) { return interiorValues(nullptr, set.paths[use[k]], set.border, set.reading, nullptr); },
            [&](int k, const InteriorValues& result) {
                if (!failed && !result.ok)
                    fail(set.paths[use[k]], result.error);
                first[size_t(k) + 1] = first[size_t(k)] + result.pixels;
            },
            [&](int k) { return pictureCost(set.paths[use[k]]); });
    }
    const bool planned = !failed && first.back() > CRangeFit::exactLimit;
    std::vector<std::vector<qint64>> positions;
    std::vector<std::vector<qint32>> slots;
    std::vector<std::vector<double>> sample;   // per term, slot by slot
    if (planned) {
        try {
            sample.assign(size_t(terms), std::vector<double>(size_t(CRangeFit::sampleSize)));
        } catch (const std::bad_alloc&) {
            sample.clear();
        }
        if (sample.empty() || !sampledPixels(first.back(), CRangeFit::sampleSize, settings.seed, first, positions, slots)) {
            printError(QStringLiteral("out of memory for the range fit"));
            return std::nullopt;
        }
    }

    std::vector<CMatrix> matrices;   // kept from one picture to the next, which mostly has the same size
    const auto feed = [&](qint32 rows, qint32 cols, const double* from) {
        MessageCapture capture;
        QList<CMatrix*> outputs;
        bool added = false;
        try {
            matrices.resize(size_t(terms));
            for (qint64 t = 0; t < terms; ++t) {
                CMatrix& matrix = matrices[size_t(t)];
                if (matrix.rows != rows || matrix.cols != cols)
                    matrix = CMatrix(rows, cols);
                if (matrix.data)
                    std::memcpy(matrix.data, from + t * rows * cols, size_t(rows) * size_t(cols) * sizeof(double));
                outputs.append(&matrix);
            }
            added = fit->addOutputs(outputs);
        } catch (const std::bad_alloc&) {
            added = false;
        }
        lines += capture.lines();
        return added;
    };
    Progress progress(use.size(), QStringLiteral("pictures fitted"));
    if (!failed)
        runInOrder<InteriorValues>(
            int(use.size()), jobs,
            [&](int k) {
                return interiorValues(system.get(), set.paths[use[k]], set.border, set.reading,
                                      planned ? &positions[size_t(k)] : nullptr);
            },
            [&](int k, const InteriorValues& result) {
                progress.step();
                if (failed)
                    return;   // the first failure is told, as a fit in one process stops at it
                const QString& path = set.paths[use[k]];
                for (const QString& line : result.messages)
                    printError(QStringLiteral("%1: %2").arg(path, line));
                if (!result.ok)
                    return fail(path, result.error);
                const qint64 count = qint64(result.rows) * result.cols;
                if (result.values.size() != qsizetype(terms * count * qint64(sizeof(double)))
                    || (jobs > 1 && use.size() > 1 && result.pixels != first[size_t(k) + 1] - first[size_t(k)]))
                    return fail(path, QStringLiteral("it changed while it was read"));
                const double* from = reinterpret_cast<const double*>(result.values.constData());
                if (!planned) {
                    if (!feed(result.rows, result.cols, from))
                        fail(path, QStringLiteral("its values could not be added to the range fit"));
                    return;
                }
                const std::vector<qint32>& kept = slots[size_t(k)];
                if (qint64(kept.size()) != count)
                    return fail(path, QStringLiteral("it changed while it was read"));
                for (qint64 t = 0; t < terms; ++t)
                    for (size_t j = 0; j < kept.size(); ++j)
                        sample[size_t(t)][size_t(kept[j])] = from[t * count + qint64(j)];
            },
            [&](int k) { return pictureCost(set.paths[use[k]]); });
    // The sample's values, fitted as they are: their quantiles are the sampled fit's.
    if (planned && !failed) {
        std::vector<double> all;
        try {
            all.reserve(size_t(terms * CRangeFit::sampleSize));
            for (const std::vector<double>& term : sample)
                all.insert(all.end(), term.begin(), term.end());
        } catch (const std::bad_alloc&) {
            printError(QStringLiteral("out of memory for the range fit"));
            return std::nullopt;
        }
        sample.clear();
        if (!feed(1, qint32(CRangeFit::sampleSize), all.data())) {
            printError(QStringLiteral("the sample's values could not be added to the range fit"));
            failed = true;
        }
    }
    CSpecification fitted = specification;
    if (!failed) {
        MessageCapture capture;
        fitted = fit->fitted();
        lines += capture.lines();
    }
    for (const QString& line : lines)
        printError(line);
    if (failed || !fitted.isValid()) {
        if (!failed)
            printError(QStringLiteral("the ranges could not be fitted: %1").arg(fitted.error()));
        return std::nullopt;
    }
    return fitted;
}

// One term for each distinct kind and scale of the specification's terms, in the order first met,
// each of one bin: the outputs a set reads, each once, whichever of its histograms names it.
// `termOf` gets, for each term of the specification, its output's position.
CSpecification distinctOutputs(const CSpecification& specification, QList<int>& termOf)
{
    QList<QPair<DescriptorType, double>> outputs;
    QStringList terms;
    termOf.clear();
    for (const CSpecificationTerm& term : specification.terms()) {
        const QPair<DescriptorType, double> output(term.type, term.scale);
        qsizetype at = outputs.indexOf(output);
        if (at < 0) {
            at = outputs.size();
            outputs.append(output);
            terms << QStringLiteral("%1(%2,1)").arg(term.name,
                                                    QString::number(term.scale, 'g', QLocale::FloatingPointShortest));
        }
        termOf << int(at);
    }
    return CSpecification::parse(terms.join(QLatin1Char('+')));
}

// The specification with every term's range fitted over the pictures at `use`; empty after the
// messages when a picture cannot be read or nothing can be fitted. A range is the quantiles of the
// term's output, which its bins and its histogram play no part in: a set's outputs are fitted each
// once, and every term that reads one gets its range, as a fit of that term's histogram alone
// would give it (the sampled pixels follow from the pixel count and the seed, not the terms).
std::optional<CSpecification> fitRanges(const CSpecification& specification, const TrainingSet& set,
                                        const QList<int>& use, const TrainSettings& settings, int jobs)
{
    if (specification.histogramCount() <= 1)
        return fitTerms(specification, set, use, settings, jobs);
    QList<int> termOf;
    const CSpecification outputs = distinctOutputs(specification, termOf);
    if (!outputs.isValid()) {
        printError(QStringLiteral("the ranges could not be fitted: %1").arg(outputs.error()));
        return std::nullopt;
    }
    const std::optional<CSpecification> fitted = fitTerms(outputs, set, use, settings, jobs);
    if (!fitted)
        return std::nullopt;
    QList<QPair<double, double>> ranges;
    for (int t : termOf)
        ranges.append(qMakePair(fitted->terms()[t].min, fitted->terms()[t].max));
    const CSpecification result = specification.withRanges(ranges);
    if (!result.isValid()) {
        printError(QStringLiteral("the ranges could not be fitted: %1").arg(result.error()));
        return std::nullopt;
    }
    return result;
}

// Every training picture's features under the specification; empty after the messages when a
// picture fails (a model is made from all the pictures or not at all).
std::optional<std::vector<FeatureMap>> featuresOf(const CSpecification& specification, const TrainingSet& set,
                                                  const TrainSettings& settings, int jobs)
{
    // The model's features, as classify computes them again from the model file.
    const Treatment treatment = featureTreatment(settings.grid, settings.power);
    std::unique_ptr<CSystem> system;
    std::unique_ptr<CSystemSet> histograms;
    if (specification.histogramCount() > 1)
        histograms.reset(CSystemSet::create(specification, treatment.grid, treatment.normalize));
    else
        system.reset(specification.createSystem());
    if (!system && !histograms)
        return std::nullopt;
    std::vector<FeatureMap> features;
    bool failed = false;
    Progress progress(set.paths.size(), QStringLiteral("pictures"));
    runInOrder<PictureResult>(
        int(set.paths.size()), jobs,
        [&](int i) {
            return computePicture(system.get(), histograms.get(), set.paths[i], set.border, treatment, set.reading);
        },
        [&](int i, const PictureResult& result) {
            progress.step();
            failed = !reportPicture(set.paths[i], result) || failed;
            features.push_back(result.histogram);
        });
    if (failed) {
        printError(QStringLiteral("no model was written: every training picture must be readable"));
        return std::nullopt;
    }
    return features;
}

// Each picture's fold, 0 .. folds - 1: every class's pictures shuffled with the seed and dealt
// round the folds, the dealing carried on from one class to the next so that folds differ in
// size by one at most.
// The pictures of class `label`, shuffled by the draws of `random`.
QList<int> shuffledMembers(const TrainingSet& set, int label, std::mt19937& random)
{
    QList<int> members;
    for (int i = 0; i < set.labels.size(); ++i)
        if (set.labels[i] == label)
            members << i;
    // Fisher-Yates with multiply-shift, the same draws on every platform.
    for (qsizetype i = members.size() - 1; i > 0; --i) {
        const qsizetype j = qsizetype((std::uint64_t(random()) * std::uint64_t(i + 1)) >> 32);
        std::swap(members[i], members[j]);
    }
    return members;
}

QList<int> stratifiedFolds(const TrainingSet& set, int folds, unsigned seed)
{
    std::mt19937 random(seed);
    QList<int> foldOf(set.paths.size(), 0);
    int dealt = 0;
    for (int label = 0; label < set.classes.size(); ++label) {
        const QList<int> members = shuffledMembers(set, label, random);
        for (int i : members)
            foldOf[i] = dealt++ % folds;
    }
    return foldOf;
}

struct Fold
{
    QList<int> train;
    QList<int> validate;
    std::vector<FeatureMap> features;   // of every picture, with this fold's ranges
};

// The hold-out split: of each class's pictures, shuffled with the seed, the nearest whole number
// to `fraction` of them are validated on, but one at least is left to train on. Both parts in
// ascending picture order.
Fold holdoutSplit(const TrainingSet& set, double fraction, unsigned seed)
{
    std::mt19937 random(seed);
    QList<bool> validated(set.paths.size(), false);
    for (int label = 0; label < set.classes.size(); ++label) {
        const QList<int> members = shuffledMembers(set, label, random);
        const qsizetype count = std::min(qsizetype(std::floor(fraction * double(members.size()) + 0.5)),
                                         std::max<qsizetype>(members.size() - 1, 0));
        for (qsizetype i = 0; i < count; ++i)
            validated[members[i]] = true;
    }
    Fold fold;
    for (int i = 0; i < set.paths.size(); ++i)
        (validated[i] ? fold.validate : fold.train) << i;
    return fold;
}

// How many validation pictures one (C, gamma) pair got right over all folds; -1 when lost.
struct PairResult
{
    int correct = -1;
    static PairResult lost(const QString&) { return PairResult(); }
};

QDataStream& operator<<(QDataStream& stream, const PairResult& result)
{
    return stream << qint32(result.correct);
}

QDataStream& operator>>(QDataStream& stream, PairResult& result)
{
    qint32 correct = -1;
    stream >> correct;
    result.correct = correct;
    return stream;
}

QString pairName(int log2C, int log2Gamma, bool rbf)
{
    return rbf ? QStringLiteral("C 2^%1 gamma 2^%2").arg(log2C).arg(log2Gamma) : QStringLiteral("C 2^%1").arg(log2C);
}

// What a search found, as the model records it.
struct SearchResult
{
    QString chosen;     // the pair, as its line names it: "C 2^3 gamma 2^-5"
    QString accuracy;   // "0.950 (19 of 20)"
};

// The cross-validated search; the chosen settings, or empty after the messages.
std::optional<SvmSettings> searchParameters(const CSpecification& specification, const TrainingSet& set,
                                            const std::vector<FeatureMap>& allFeatures, const TrainSettings& settings,
                                            int jobs, SearchResult& found)
{
    int total = int(set.paths.size());
    std::vector<Fold> folds;
    if (settings.holdout > 0) {
        folds.push_back(holdoutSplit(set, settings.holdout, settings.seed));
        total = int(folds.front().validate.size());
        if (total == 0) {
            printError(QStringLiteral("--holdout %1 leaves no picture to validate on among the %2 training pictures")
                           .arg(settings.holdout)
                           .arg(set.paths.size()));
            return std::nullopt;
        }
    } else {
        if (settings.folds > total) {
            printError(QStringLiteral("--folds %1 needs at least %1 training pictures; there are %2").arg(settings.folds).arg(total));
            return std::nullopt;
        }
        const QList<int> foldOf = stratifiedFolds(set, settings.folds, settings.seed);
        folds.resize(size_t(settings.folds));
        for (int i = 0; i < total; ++i)
            for (int f = 0; f < settings.folds; ++f)
                (foldOf[i] == f ? folds[size_t(f)].validate : folds[size_t(f)].train) << i;
    }
    if (settings.fitRanges)
        for (Fold& fold : folds) {
            // Fitted from the fold's training part only: no validation picture shapes its features.
            const std::optional<CSpecification> fitted = fitRanges(specification, set, fold.train, settings, jobs);
            if (!fitted)
                return std::nullopt;
            std::optional<std::vector<FeatureMap>> features = featuresOf(*fitted, set, settings, jobs);
            if (!features)
                return std::nullopt;
            fold.features = std::move(*features);
        }

    struct Pair
    {
        int log2C, log2Gamma;
    };
    QList<Pair> pairs;
    for (int c : settings.cRange.exponents())
        if (settings.svm.rbf)
            for (int g : settings.gammaRange.exponents())
                pairs.append({c, g});
        else
            pairs.append({c, 0});
    const auto settingsOf = [&](const Pair& pair) {
        SvmSettings chosen = settings.svm;
        chosen.c = std::ldexp(1.0, pair.log2C);
        chosen.gamma = std::ldexp(1.0, pair.log2Gamma);
        chosen.probability = false;   // not needed to count right answers
        return chosen;
    };

    int best = -1;
    int bestCorrect = -1;
    bool lost = false;
    Progress progress(pairs.size(), QStringLiteral("parameter pairs"));
    runInOrder<PairResult>(
        int(pairs.size()), jobs,
        [&](int p) {
            PairResult result;
            result.correct = 0;
            for (const Fold& fold : folds) {
                const std::vector<FeatureMap>& features = settings.fitRanges ? fold.features : allFeatures;
                const QList<int> predicted =
                    foldPredictions(features, set.labels, fold.train, fold.validate, settingsOf(pairs[p]), settings.seed);
                if (predicted.size() != fold.validate.size())
                    return PairResult();
                for (qsizetype i = 0; i < predicted.size(); ++i)
                    result.correct += predicted[i] == set.labels[fold.validate[i]] ? 1 : 0;
            }
            return result;
        },
        [&](int p, const PairResult& result) {
            progress.step();
            const QString name = pairName(pairs[p].log2C, pairs[p].log2Gamma, settings.svm.rbf);
            if (result.correct < 0) {
                printError(QStringLiteral("%1: its cross-validation was lost").arg(name));
                lost = true;
                return;
            }
            printPlain(QStringLiteral("%1: accuracy %2 (%3 of %4)\n")
                           .arg(name)
                           .arg(double(result.correct) / total, 0, 'f', 3)
                           .arg(result.correct)
                           .arg(total));
            if (result.correct > bestCorrect) {
                best = int(p);
                bestCorrect = result.correct;
            }
        });
    if (lost)
        return std::nullopt;
    found.chosen = pairName(pairs[best].log2C, pairs[best].log2Gamma, settings.svm.rbf);
    found.accuracy =
        QStringLiteral("%1 (%2 of %3)").arg(double(bestCorrect) / total, 0, 'f', 3).arg(bestCorrect).arg(total);
    printPlain(QStringLiteral("chosen: %1: accuracy %2\n").arg(found.chosen, found.accuracy));
    SvmSettings chosen = settingsOf(pairs[best]);
    chosen.probability = settings.svm.probability;
    return chosen;
}

// Every term's range written out: the model reads back the same quantisation whatever the
// kinds' fixed ranges become.
QString withEveryRange(const CSpecification& specification)
{
    QList<QPair<double, double>> ranges;
    for (const CSpecificationTerm& term : specification.terms())
        ranges.append(qMakePair(term.min, term.max));
    return specification.withRanges(ranges).canonicalText();
}

// A number of a setting line: the shortest text that reads back as the same double.
QByteArray settingNumber(double value)
{
    return QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
}

// The settings a model was trained with, in the order they are written (model_file.h names them).
QList<QPair<QByteArray, QByteArray>> trainedSettings(const TrainSettings& settings, const SvmSettings& chosen,
                                                     int border, const std::optional<SearchResult>& search)
{
    QList<QPair<QByteArray, QByteArray>> lines;
    const auto add = [&](const char* name, const QByteArray& value) { lines.append(qMakePair(QByteArray(name), value)); };
    if (settings.nearest) {
        add("measure", QByteArray(settings.measure->name));
        add("k", QByteArray::number(settings.k));
    } else {
        add("solver", chosen.solver == ModelFile::LibLinear ? "liblinear" : "libsvm");
        if (chosen.solver == ModelFile::LibSvm)
            add("kernel", chosen.rbf ? "rbf" : "linear");
        add("c", settingNumber(chosen.c));
        if (chosen.solver == ModelFile::LibSvm && chosen.rbf)
            add("gamma", settingNumber(chosen.gamma));
        add("probability", chosen.probability ? "yes" : "no");
    }
    add("power", settingNumber(settings.power));
    add("grid", QByteArray::number(settings.grid));
    add("border", QByteArray::number(border));
    add("fitted-quantile", settings.fitRanges ? settingNumber(settings.quantile) : QByteArray("no"));
    add("seed", QByteArray::number(settings.seed));
    if (!settings.defaults.isEmpty())
        add("defaults", settings.defaults);
    if (search) {
        add("search", settings.holdout > 0 ? "holdout " + settingNumber(settings.holdout)
                                           : "folds " + QByteArray::number(settings.folds));
        add("search-c-range", settings.cRange.text());
        if (chosen.solver == ModelFile::LibSvm && chosen.rbf)
            add("search-gamma-range", settings.gammaRange.text());
        add("search-chosen", search->chosen.toUtf8());
        add("search-accuracy", search->accuracy.toUtf8());
    }
    return lines;
}

// The options that, when none of them is given, leave the descriptor, and the solver, to the
// measured defaults (default_settings.h). --probability asks for LibSVM's estimates, which the
// default solver of large sets does not give, so it keeps LibSVM's plain defaults.
const char* const descriptorOptions[] = {"spec", "grid", "border", "power", "fit-ranges", "quantile"};
const char* const solverOptions[] = {"solver", "kernel",  "c",           "g",           "search",
                                     "folds",  "holdout", "c-range",     "gamma-range", "probability"};

// The options the defaults give this training set, as they would be typed (empty when the command
// line chose everything itself or trains nearest neighbours): the descriptor's from the first
// picture's size, the solver's from the count of pictures, that of the smallest class, and the
// descriptor's histograms and grid.
QStringList defaultArguments(const QCommandLineParser& parser, const TrainingSet& set, const CommonOptions& options,
                             QByteArray& parts)
{
    const auto noneGiven = [&](const auto& names) {
        return std::none_of(std::begin(names), std::end(names),
                            [&](const char* name) { return parser.isSet(QLatin1String(name)); });
    };
    if (parser.isSet(QStringLiteral("nearest")))
        return {};
    const bool descriptor = noneGiven(descriptorOptions);
    const bool solver = noneGiven(solverOptions);
    if (!descriptor && !solver)
        return {};
    parts = descriptor && solver ? QByteArray("descriptor solver") : descriptor ? QByteArray("descriptor") : QByteArray("solver");
    QList<qint64> counts(set.classes.size(), 0);
    for (int label : set.labels)
        ++counts[label];
    const qint64 smallest = counts.isEmpty() ? 0 : *std::min_element(counts.cbegin(), counts.cend());
    // The first picture stands for the others: a picture that cannot be read fails the training
    // later, with its reason, and counts as the smallest here.
    CImage first;
    QString ignored;
    int width = 0, height = 0;
    if (!set.paths.isEmpty() && loadWithBorder(set.paths.first(), options.reading, 0, first, ignored)) {
        width = first.width;
        height = first.height;
    }
    QStringList arguments;
    int histograms = std::max(1, CSpecification::parseSet(parser.value(QStringLiteral("spec"))).histogramCount());
    int grid = 1;
    if (descriptor) {
        const DefaultDescriptor chosen = defaultDescriptor(width, height);
        histograms = CSpecification::parseSet(chosen.specification).histogramCount();
        grid = chosen.grid;
        arguments << QStringLiteral("--spec") << chosen.specification << QStringLiteral("--grid")
                  << QString::number(chosen.grid) << QStringLiteral("--border") << QString::number(chosen.border)
                  << QStringLiteral("--power") << QString::number(chosen.power) << QStringLiteral("--fit-ranges")
                  << QStringLiteral("--quantile") << QString::number(chosen.fitQuantile);
    } else if (!readOption(parser, QStringLiteral("grid"), grid)) {
        grid = 1;
    }
    if (solver) {
        const DefaultSettings chosen = defaultSolver(set.paths.size(), smallest, histograms, grid);
        const bool linear = chosen.solver == ModelFile::LibLinear;
        arguments << QStringLiteral("--solver") << (linear ? QStringLiteral("liblinear") : QStringLiteral("libsvm"));
        if (!linear)
            arguments << QStringLiteral("--kernel") << (chosen.rbf ? QStringLiteral("rbf") : QStringLiteral("linear"));
        if (chosen.search) {
            arguments << QStringLiteral("--search") << QStringLiteral("--holdout") << QString::number(chosen.holdout)
                      << QStringLiteral("--c-range") << exponentRangeText(chosen.cRange);
            if (!linear && chosen.rbf)
                arguments << QStringLiteral("--gamma-range") << exponentRangeText(chosen.gammaRange);
        } else {
            arguments << QStringLiteral("-c") << QString::number(chosen.c, 'g', 17);
            if (!linear && chosen.rbf)
                arguments << QStringLiteral("-g") << QString::number(chosen.gamma, 'g', 17);
        }
    }
    return arguments;
}

// The arguments as a person would type them again: those holding blanks or brackets quoted.
QString typedArguments(const QStringList& arguments)
{
    QStringList typed;
    for (const QString& argument : arguments)
        typed << (argument.contains(QLatin1Char(' ')) || argument.contains(QLatin1Char('(')) || argument.contains(QLatin1Char(';'))
                      ? QLatin1Char('"') + argument + QLatin1Char('"')
                      : argument);
    return typed.join(QLatin1Char(' '));
}

int runTrain(const QCommandLineParser& given)
{
    const QCommandLineParser* read = &given;
    TrainSettings settings;
    if (!readTrainSettings(*read, settings))
        return exitUsage;
    CommonOptions options;
    if (!readCommonOptions(*read, true, true, options, featureTreatment(settings.grid, settings.power)))
        return exitUsage;
    if (const QString refusal = outputFileRefusal(settings.output); !refusal.isEmpty()) {
        printError(QStringLiteral("%1: cannot be written: %2; nothing was computed").arg(settings.output, refusal));
        return exitFailed;
    }
    TrainingSet set;
    set.border = options.border;
    set.reading = options.reading;
    if (!readClasses(settings.folder, options, set.paths, set.labels, set.classes))
        return exitFailed;
    if (!settings.nearest && set.classes.size() < 2) {
        printError(QStringLiteral("%1: a support-vector model needs at least two classes (subfolders with pictures)")
                       .arg(settings.folder));
        return exitFailed;
    }
    // What the command line leaves to the defaults is read as if it had been typed after it.
    QCommandLineParser withDefaults;
    QByteArray defaultParts;
    if (const QStringList defaults = defaultArguments(*read, set, options, defaultParts); !defaults.isEmpty()) {
        printPlain(QStringLiteral("defaults for %1 pictures of %2: %3\n")
                       .arg(set.paths.size())
                       .arg(set.classes.size() == 1 ? QStringLiteral("1 class") : QStringLiteral("%1 classes").arg(set.classes.size()),
                            typedArguments(defaults)));
        withDefaults.addOptions(trainOptions());
        withDefaults.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
        withDefaults.parse(QStringList{QStringLiteral("tesk")} + commandArguments() + defaults);
        read = &withDefaults;
        settings = TrainSettings();
        CommonOptions defaulted;
        if (!readTrainSettings(*read, settings)
            || !readCommonOptions(*read, true, true, defaulted, featureTreatment(settings.grid, settings.power)))
            return exitUsage;
        options = std::move(defaulted);
        set.border = options.border;
        settings.defaults = defaultParts;
    }
    const QCommandLineParser& parser = *read;
    const CSpecification specification = CSpecification::parseSet(parser.value(QStringLiteral("spec")));

    std::optional<CSpecification> final = specification;
    if (settings.fitRanges) {
        QList<int> all;
        for (int i = 0; i < set.paths.size(); ++i)
            all << i;
        final = fitRanges(specification, set, all, settings, options.jobs);
        if (!final)
            return exitFailed;
    }
    const std::optional<std::vector<FeatureMap>> features = featuresOf(*final, set, settings, options.jobs);
    if (!features)
        return exitFailed;

    ModelFile model;
    model.specification = withEveryRange(*final);
    model.border = set.border;
    model.grid = settings.grid;
    model.power = settings.power;
    model.orientation = set.reading.orientation ? ModelFile::OrientationTurned : ModelFile::OrientationStored;
    model.classes = set.classes;
    if (settings.nearest) {
        model.kind = ModelFile::NearestNeighbours;
        model.measure = QString::fromUtf8(settings.measure->name);
        model.k = settings.k;
        model.labels = set.labels;
        model.histograms = QList<FeatureMap>(features->cbegin(), features->cend());
    }
    SvmSettings chosen = settings.svm;
    std::optional<SearchResult> search;
    if (!settings.nearest) {
        if (settings.search) {
            search.emplace();
            const std::optional<SvmSettings> found =
                searchParameters(specification, set, *features, settings, options.jobs, *search);
            if (!found)
                return exitFailed;
            chosen = *found;
        }
        QString error;
        model.solver = chosen.solver;
        const qint64 keys = final->jointBins() * settings.grid * settings.grid;
        model.svm = trainClassifier(*features, set.labels, {}, chosen, settings.seed, int(set.classes.size()), keys, error);
        if (model.svm.isEmpty()) {
            printError(QStringLiteral("no model was written: %1").arg(error));
            return exitFailed;
        }
    }
    model.settings = trainedSettings(settings, chosen, set.border, search);
    // The same settings for the person who ran it, on one line.
    QStringList said;
    for (const QPair<QByteArray, QByteArray>& setting : std::as_const(model.settings))
        said << QString::fromUtf8(setting.first + ' ' + setting.second);
    printPlain(QStringLiteral("settings: %1\n").arg(said.join(QStringLiteral("; "))));
    const int written = CFileWriter::writeFile(settings.output, writeModelFile(model));
    if (written != 0) {
        const QString why = outputFileRefusal(settings.output);
        printError(QStringLiteral("%1: %2; nothing was written")
                       .arg(settings.output, !why.isEmpty()     ? why
                                             : written == -1 ? QStringLiteral("cannot be opened for writing")
                                                             : QStringLiteral("writing failed")));
        return exitFailed;
    }
    return exitOk;
}

} // namespace

const Command trainCommand = {
    "train",
    "a support-vector or nearest-neighbour model of a folder of classes",
    "[options] --classes DIR --output MODEL\n[options] --nearest --classes DIR --output MODEL",
    R"help(Trains a model on the pictures of DIR's subfolders, one subfolder per class,
and writes it to MODEL: the specification with every term's range, the border,
the grid, the normalisation, the power, whether pictures were turned by their
EXIF orientation (--no-orientation), the class names and the solver's model
(LibSVM's, LIBLINEAR's with --solver liblinear, or with --nearest the stored
histograms), everything tesk classify needs to treat a new picture the way the
training pictures were, and a checksum of it all, so that an edited or damaged
model is refused. MODEL's folder is checked before
any picture is read: a model that cannot be written costs no training.

The features are each picture's histogram, normalised (per cell with --grid),
every bin raised to --power. Every training picture must be readable; what the
subfolders hold besides pictures is skipped and counted (--verbose names each).
A --spec of several joint histograms separated by ";" trains on them side by
side (see tesk histogram --help); --fit-ranges then fits each distinct kind and
scale once, every term that reads it getting the range its histogram alone
would.

Given no descriptor option (--spec, --grid, --border, --power, --fit-ranges,
--quantile), train takes the defaults measured on several collections: six
joint histograms, Lx(s,8)+Ly(s,8) and Lxx(s,6)+Lyy(s,6)+Lxy(s,6) at the scales
1, 2 and 4, in a grid of the first picture's shorter side / 4 cells a side
(1 to 8), border 0, power 0.5, ranges fitted at quantile 0.005. Given no solver
option (--solver, --kernel, -c, -g, --search, --folds, --holdout, --c-range,
--gamma-range, --probability), up to 10,000 pictures LibSVM's RBF kernel with
C 2^0, 2^3, 2^6 and two gammas around 1/(histograms x cells) searched on a
hold-out fifth, from 10,001 pictures LIBLINEAR with C 2^-9 .. 2^-3 on a
hold-out tenth. When a class has fewer than 5 pictures nothing is searched:
C 2^3 and the gamma nearest 1/(histograms x cells), or C 2^-5 for LIBLINEAR.
What the defaults chose is printed first ("defaults for N pictures of K
classes: OPTIONS", the options that give the same model when typed) and
recorded in the model (setting defaults). --nearest keeps its own defaults.

--solver liblinear trains LIBLINEAR's linear support vectors instead of
LibSVM's: one class against the rest, L2-regularised with the squared hinge
loss, solved in the dual with a bias feature of 1 (liblinear-train -s 1 -B 1,
scikit-learn's LinearSVC). It trains in seconds where LibSVM's linear kernel
takes minutes on thousands of pictures; only -c and --search (over C) apply.

  tesk train --classes train/ --jobs 4 --output m.model
  tesk train --classes train/ --spec "Lxx(2,6)+Lyy(2,6)+Lxy(2,6)" --fit-ranges
             --search --jobs 4 --output m.model
  tesk classify --model m.model --evaluate test/
)help",
    &trainOptions,
    &runTrain,
};

} // namespace tesk
