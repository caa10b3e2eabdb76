#include "model_file.h"

#include "folder_listing.h"

#include <libTESK/CSpecification.h>

#include <QCryptographicHash>
#include <QFile>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tesk {

namespace {

// The system's reason, lower case, as the tool's lines give it after a colon.
QString lowerCase(QString reason)
{
    if (!reason.isEmpty())
        reason[0] = reason[0].toLower();
    return reason;
}

const char magic[] = "tesk-model";
const char checksumField[] = "checksum sha256 ";
const char normalisation[] = "counted-pixels";
const char libSvmSolver[] = "libsvm";
const char libLinearSolver[] = "liblinear";
// Far beyond any picture, and small enough that twice a border stays an int.
constexpr int largestBorder = 1 << 24;

QByteArray number(double value)
{
    return QByteArray::number(value, 'g', 17);
}

// Class names are escaped as names on the tool's lines are, so that a name that is not UTF-8
// keeps its bytes.
QByteArray escaped(const QString& name)
{
    return escapedName(name).toUtf8();
}

bool unescaped(const QByteArray& text, QString& name)
{
    return unescapedName(text, name);
}

// A whole number written in decimal, without blanks or "+", within the int range.
bool toInt(const QByteArray& text, int& value)
{
    qsizetype i = text.startsWith('-') ? 1 : 0;
    if (i == text.size() || text.size() > 11)
        return false;
    for (qsizetype j = i; j < text.size(); ++j)
        if (text[j] < '0' || text[j] > '9')
            return false;
    bool ok = false;
    const qlonglong wide = text.toLongLong(&ok);
    if (!ok || wide < INT_MIN || wide > INT_MAX)
        return false;
    value = int(wide);
    return true;
}

// A finite number in decimal or exponent form: the conversion alone would also take blanks and
// control characters around it, which LibSVM's reader may cut elsewhere.
bool toFinite(const QByteArray& text, double& value)
{
    if (text.isEmpty())
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+'))
            return false;
    bool ok = false;
    value = text.toDouble(&ok);
    return ok && std::isfinite(value);
}

// The lines of a text, each taken with its line feed; the last must have one.
class Lines
{
public:
    explicit Lines(const QByteArray& text) : text(text) {}

    // No whole line left: a last line without its line feed is a truncated one.
    bool atEnd() const { return text.indexOf('\n', position) < 0; }
    qsizetype offset() const { return position; }

    // The next line without its line feed; false at the end or for a last line without one.
    bool next(QByteArray& line)
    {
        if (atEnd())
            return false;
        const qsizetype end = text.indexOf('\n', position);
        if (end < 0)
            return false;
        line = text.mid(position, end - position);
        position = end + 1;
        return true;
    }

    // The next line, left to be read again.
    bool peek(QByteArray& line)
    {
        const qsizetype kept = position;
        const bool read = next(line);
        position = kept;
        return read;
    }

    // The next line as "NAME VALUE", the value in `value`; false (and `value` empty) when it is not.
    bool field(const char* name, QByteArray& value)
    {
        value.clear();
        QByteArray line;
        if (!next(line))
            return false;
        const QByteArray prefix = QByteArray(name) + ' ';
        if (!line.startsWith(prefix))
            return false;
        value = line.mid(prefix.size());
        return true;
    }

private:
    const QByteArray& text;
    qsizetype position = 0;
};

// The words of a line cut at single spaces; one trailing space, as LibSVM writes, is allowed.
QList<QByteArray> words(QByteArray line)
{
    if (line.endsWith(' '))
        line.chop(1);
    return line.split(' ');
}

// What readPairs found wrong.
enum class PairFault { None, Form, Key };

// "index:value" pairs from `first` on: indices from 0 strictly ascending, values finite (and not
// negative when `counts`) is their form; Key when an index lies at or beyond `keyLimit`, which is
// left in `beyond`.
PairFault readPairs(const QList<QByteArray>& items, qsizetype first, qint64 keyLimit, bool counts,
                    QMap<int, double>* into, int& beyond)
{
    qint64 previous = -1;
    for (qsizetype i = first; i < items.size(); ++i) {
        const qsizetype colon = items[i].indexOf(':');
        int index = 0;
        double value = 0.0;
        if (colon < 0 || !toInt(items[i].left(colon), index) || !toFinite(items[i].mid(colon + 1), value))
            return PairFault::Form;
        if (index <= previous || (counts && value < 0.0))
            return PairFault::Form;
        if (index >= keyLimit) {
            beyond = index;
            return PairFault::Key;
        }
        previous = index;
        if (into)
            into->insert(into->cend(), index, value);
    }
    return PairFault::None;
}

// `what` is "index" for a support vector, "key" for a stored histogram.
QString beyondKeys(const char* what, int index, qint64 keys)
{
    return QStringLiteral("%1 %2 is beyond the %3 keys of its specification's joint bins times its grid's cells")
        .arg(QLatin1String(what))
        .arg(index)
        .arg(keys);
}

// A setting line's name: lower-case letters, digits and hyphens; its value: any bytes but control
// characters, so that it stays one line and reads back as written.
bool isSetting(const QByteArray& name, const QByteArray& value)
{
    if (name.isEmpty() || value.isEmpty())
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    for (char c : value)
        if ((unsigned char)c < 0x20 || c == 0x7f)
            return false;
    return true;
}

QByteArray checksumOf(const QByteArray& bytes, qsizetype from)
{
    return QCryptographicHash::hash(QByteArrayView(bytes).sliced(from), QCryptographicHash::Sha256).toHex();
}

bool isChecksum(const QByteArray& text)
{
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// A header line of LibSVM's: the name, then exactly `count` numbers read by `read`.
template <typename T, typename Read>
bool svmNumbers(Lines& lines, const char* name, qint64 count, QList<T>& values, Read read)
{
    QByteArray line;
    if (!lines.next(line))
        return false;
    const QList<QByteArray> items = words(line);
    if (items.constFirst() != name || items.size() - 1 != count)
        return false;
    for (qsizetype i = 1; i < items.size(); ++i) {
        T value;
        if (!read(items[i], value))
            return false;
        values.append(value);
    }
    return true;
}

// The refusals of a solver's section: `refuse` names `what` when the text ends before it and
// gives `why` when it is there but wrong; `wrong` is for a line that was read, whatever follows.
struct SectionRefusal
{
    const Lines& lines;
    QString& error;
    bool& truncated;

    bool refuse(const QString& what, const QString& why) const
    {
        truncated = lines.atEnd();
        error = truncated ? QStringLiteral("truncated before %1").arg(what) : why;
        return false;
    }
    bool wrong(const QString& why) const
    {
        truncated = false;
        error = why;
        return false;
    }
};

// checkSvmSection, telling also whether the text ended before what was missing.
bool checkSection(const QByteArray& text, int classes, qint64 keys, SvmSection& found, QString& error,
                  bool& truncated)
{
    Lines lines(text);
    QByteArray value;
    const SectionRefusal refusal{lines, error, truncated};
    if (!lines.field("svm_type", value) || value != "c_svc")
        return refusal.refuse(QStringLiteral("its svm_type"), QStringLiteral("its svm_type is not c_svc"));
    if (!lines.field("kernel_type", value) || (value != "rbf" && value != "linear"))
        return refusal.refuse(QStringLiteral("its kernel_type"), QStringLiteral("its kernel_type is not rbf or linear"));
    found.rbf = value == "rbf";
    if (found.rbf) {
        double gamma = 0.0;
        if (!lines.field("gamma", value) || !toFinite(value, gamma) || !(gamma > 0.0))
            return refusal.refuse(QStringLiteral("its gamma"), QStringLiteral("its gamma is missing or not above 0"));
    }
    int nrClass = 0;
    if (!lines.field("nr_class", value) || !toInt(value, nrClass) || nrClass != classes)
        return refusal.refuse(QStringLiteral("its nr_class"),
                      QStringLiteral("its nr_class is not the model's %1 classes").arg(classes));
    int total = 0;
    if (!lines.field("total_sv", value) || !toInt(value, total) || total < 1) {
        // A count of digits alone that toInt refuses is one beyond the int range.
        const bool tooLarge = !value.isEmpty() && value.size() <= 40
                              && std::all_of(value.cbegin(), value.cend(), [](char c) { return c >= '0' && c <= '9'; })
                              && !toInt(value, total);
        return refusal.refuse(QStringLiteral("its total_sv"),
                      tooLarge ? QStringLiteral("its total_sv %1 is too large: at most %2 support vectors are read")
                                     .arg(QString::fromLatin1(value))
                                     .arg(INT_MAX)
                               : QStringLiteral("its total_sv is missing or below 1"));
    }
    const qint64 pairs = qint64(classes) * (classes - 1) / 2;
    QList<double> doubles;
    if (!svmNumbers(lines, "rho", pairs, doubles, toFinite))
        return refusal.refuse(QStringLiteral("its rho line"),
                      QStringLiteral("rho: it needs %1 finite values, one per pair of classes").arg(pairs));
    QList<int> labels;
    if (!svmNumbers(lines, "label", classes, labels, toInt))
        return refusal.refuse(QStringLiteral("its label line"), QStringLiteral("label: it needs %1 labels").arg(classes));
    QList<bool> labelSeen(classes, false);
    for (int label : labels) {
        if (label < 0 || label >= classes || labelSeen[label])
            return refusal.refuse(QStringLiteral("its label line"),
                          QStringLiteral("label: the labels must be 0 to %1, each once").arg(classes - 1));
        labelSeen[label] = true;
    }
    // probA and probB come together or not at all.
    QByteArray line;
    if (lines.peek(line) && line.startsWith("probA")) {
        QList<double> probabilities;
        if (!svmNumbers(lines, "probA", pairs, probabilities, toFinite))
            return refusal.refuse(QStringLiteral("its probA line"), QStringLiteral("probA: it needs %1 finite values").arg(pairs));
        if (!svmNumbers(lines, "probB", pairs, probabilities, toFinite))
            return refusal.refuse(QStringLiteral("its probB line"),
                          QStringLiteral("probB: it needs %1 finite values after probA").arg(pairs));
        found.probability = true;
    }
    QList<int> counts;
    if (!svmNumbers(lines, "nr_sv", classes, counts, toInt))
        return refusal.refuse(QStringLiteral("its nr_sv line"), QStringLiteral("nr_sv: it needs %1 counts").arg(classes));
    qint64 sum = 0;
    for (int count : counts) {
        if (count < 0)
            return refusal.refuse(QStringLiteral("its nr_sv line"), QStringLiteral("nr_sv: a count is negative"));
        sum += count;
    }
    if (sum != total)
        return refusal.refuse(QStringLiteral("its nr_sv line"),
                      QStringLiteral("nr_sv: the counts add up to %1, not to total_sv %2").arg(sum).arg(total));
    if (!lines.next(line) || line != "SV")
        return refusal.refuse(QStringLiteral("the line SV"), QStringLiteral("the line SV is missing"));
    const auto vectors = [](int count) {
        return QStringLiteral("%1 support vector%2").arg(count).arg(count == 1 ? QString() : QStringLiteral("s"));
    };
    // Each support vector takes at least its line feed: a total beyond the bytes left is not believed,
    // and the text ends before the vectors it counts.
    if (total > text.size() - lines.offset()) {
        truncated = true;
        error = QStringLiteral("truncated before %1 (total_sv): the rest of the file cannot hold them")
                    .arg(vectors(total));
        return false;
    }
    for (int i = 0; i < total; ++i) {
        if (!lines.next(line))
            return refusal.refuse(QStringLiteral("%1: only %2 found").arg(vectors(total)).arg(i), QString());
        const QList<QByteArray> items = words(line);
        if (items.size() < classes - 1)
            return refusal.wrong(QStringLiteral("support vector %1: it needs %2 coefficients").arg(i + 1).arg(classes - 1));
        for (int j = 0; j < classes - 1; ++j) {
            double v = 0.0;
            if (!toFinite(items[j], v))
                return refusal.wrong(QStringLiteral("support vector %1: its coefficients must be finite numbers").arg(i + 1));
        }
        const bool empty = items.size() == classes - 1 || (items.size() == classes && items.constLast().isEmpty());
        int beyond = 0;
        const PairFault fault = empty ? PairFault::None : readPairs(items, classes - 1, keys, false, nullptr, beyond);
        if (fault == PairFault::Form)
            return refusal.wrong(QStringLiteral("support vector %1: its index:value pairs need indices from 0 strictly "
                                        "ascending and finite values")
                             .arg(i + 1));
        if (fault == PairFault::Key)
            return refusal.wrong(QStringLiteral("support vector %1: %2").arg(i + 1).arg(beyondKeys("index", beyond, keys)));
    }
    found.supportVectors = total;
    if (lines.offset() != text.size())
        return refusal.wrong(QStringLiteral("more follows its %1").arg(vectors(total)));
    return true;
}

// checkLinearSection, telling also whether the text ended before what was missing.
bool checkLinear(const QByteArray& text, int classes, qint64 keys, LinearSection& found, QString& error,
                 bool& truncated)
{
    Lines lines(text);
    QByteArray line;
    const SectionRefusal refusal{lines, error, truncated};
    // The header in the order LIBLINEAR's save_model writes it, which its loader does not check.
    if (!lines.next(line) || !line.startsWith("solver_type ")
        || (line != "solver_type L2R_L2LOSS_SVC_DUAL" && line != "solver_type L2R_L2LOSS_SVC"))
        return refusal.refuse(QStringLiteral("its solver_type"),
                      QStringLiteral("its solver_type is missing or not L2R_L2LOSS_SVC_DUAL or L2R_L2LOSS_SVC "
                                     "(L2-regularised L2-loss support vectors, one against the rest)"));
    found.dual = line.endsWith("_DUAL");
    QByteArray value;
    int count = 0;
    if (!lines.field("nr_class", value) || !toInt(value, count) || count != classes)
        return refusal.refuse(QStringLiteral("its nr_class"), QStringLiteral("its nr_class is not the model's %1 classes").arg(classes));
    QList<int> labels;
    if (!svmNumbers(lines, "label", classes, labels, toInt))
        return refusal.refuse(QStringLiteral("its label line"),
                      QStringLiteral("label: it needs %1 labels").arg(classes));
    QList<int> sorted = labels;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < classes; ++i)
        if (sorted[i] != i)
            return refusal.wrong(QStringLiteral("label: the labels must be 0 to %1, each once").arg(classes - 1));
    if (!lines.field("nr_feature", value) || !toInt(value, found.features) || found.features < 0)
        return refusal.refuse(QStringLiteral("its nr_feature"), QStringLiteral("its nr_feature is missing or below 0"));
    // LIBLINEAR numbers the keys from 1: feature k is key k - 1.
    if (found.features > keys)
        return refusal.wrong(QStringLiteral("its nr_feature %1 is beyond the %2 keys of its specification's joint bins times "
                                    "its grid's cells")
                         .arg(found.features)
                         .arg(keys));
    double bias = 0.0;
    if (!lines.field("bias", value) || !toFinite(value, bias))
        return refusal.refuse(QStringLiteral("its bias"), QStringLiteral("its bias is missing or not a finite number"));
    found.bias = bias >= 0.0;
    if (!lines.next(line) || line != "w")
        return refusal.refuse(QStringLiteral("the line w"), QStringLiteral("the line w is missing"));
    // Two classes have one weight vector, the first label's against the other; more, one each.
    const qint64 columns = classes == 2 ? 1 : classes;
    const qint64 rows = qint64(found.features) + (found.bias ? 1 : 0);
    // LIBLINEAR counts the weights in an int; each takes at least a digit and a blank, so a count
    // beyond the bytes left is a cut file.
    if (rows * columns > INT_MAX)
        return refusal.wrong(QStringLiteral("its %1 weights are too many: at most 2147483647 are read").arg(rows * columns));
    if (rows * columns * 2 > text.size() - lines.offset()) {
        truncated = true;
        error = QStringLiteral("truncated before its %1 rows of weights: the rest of the file cannot hold them").arg(rows);
        return false;
    }
    for (qint64 r = 0; r < rows; ++r) {
        if (!lines.next(line))
            return refusal.refuse(QStringLiteral("its %1 rows of weights: only %2 found").arg(rows).arg(r), QString());
        const QList<QByteArray> items = words(line);
        bool finite = items.size() == columns;
        for (qsizetype j = 0; finite && j < items.size(); ++j) {
            double v = 0.0;
            finite = toFinite(items[j], v);
        }
        if (!finite)
            return refusal.wrong(QStringLiteral("row %1 of its weights: it needs %2 finite number%3")
                             .arg(r + 1)
                             .arg(columns)
                             .arg(columns == 1 ? QString() : QStringLiteral("s")));
    }
    if (lines.offset() != text.size())
        return refusal.wrong(QStringLiteral("more follows its %1 rows of weights").arg(rows));
    return true;
}

// Everything after the first line (format 1) or the checksum line, from `lines` on; `truncated`
// tells whether a refusal is for a file that ends early.
bool readBody(const QByteArray& bytes, Lines& lines, ModelFile& model, QString& error, bool& truncated)
{
    QByteArray value;
    // Every field in its place: the first that is missing or wrong is named.
    const auto damaged = [&](const QString& what) {
        truncated = lines.atEnd();
        error = truncated ? QStringLiteral("truncated: it ends before %1").arg(what)
                          : QStringLiteral("damaged: %1 is missing or wrong").arg(what);
        return false;
    };
    if (!lines.field("kind", value) || (value != "svm" && value != "nearest"))
        return damaged(QStringLiteral("the kind (svm or nearest)"));
    model.kind = value == "svm" ? ModelFile::Svm : ModelFile::NearestNeighbours;
    if (!lines.field("specification", value))
        return damaged(QStringLiteral("the specification"));
    // Format 1 was written before sets: its specification is one joint histogram.
    const QString text = QString::fromUtf8(value);
    const CSpecification specification =
        model.format >= 2 ? CSpecification::parseSet(text) : CSpecification::parse(text);
    if (!specification.isValid()) {
        error = QStringLiteral("damaged: its specification is refused: %1").arg(specification.error());
        return false;
    }
    model.specification = specification.canonicalText();
    if (!lines.field("border", value) || !toInt(value, model.border) || model.border < 0 || model.border > largestBorder)
        return damaged(QStringLiteral("the border (a whole number from 0 up)"));
    if (!lines.field("grid", value) || !toInt(value, model.grid) || model.grid < 1
        || specification.jointBins() * model.grid > INT_MAX / model.grid)
        return damaged(QStringLiteral("the grid (from 1 up, its keys within 2^31 - 1)"));
    // Every key a feature can have: the joint bins of each of the grid's cells; for a set, whose
    // histograms share the grid, the sum of its histograms' joint bins (jointBins) for each cell,
    // which is CSystemSet::keyCount without building the set.
    const qint64 keys = specification.jointBins() * model.grid * model.grid;
    if (!lines.field("normalisation", value) || value != normalisation)
        return damaged(QStringLiteral("the normalisation (%1)").arg(QLatin1String(normalisation)));
    if (!lines.field("power", value) || !toFinite(value, model.power) || !(model.power > 0.0))
        return damaged(QStringLiteral("the power (a number above 0)"));
    model.orientation = ModelFile::OrientationNotRecorded;
    model.settings.clear();
    if (model.format >= 2) {
        if (!lines.field("orientation", value) || (value != "yes" && value != "no"))
            return damaged(QStringLiteral("the orientation (yes or no)"));
        model.orientation = value == "yes" ? ModelFile::OrientationTurned : ModelFile::OrientationStored;
        QByteArray line;
        while (lines.peek(line) && line.startsWith("setting ")) {
            lines.next(line);
            const qsizetype space = line.indexOf(' ', 8);
            const QByteArray name = line.mid(8, space < 0 ? -1 : space - 8);
            const QByteArray text = space < 0 ? QByteArray() : line.mid(space + 1);
            if (!isSetting(name, text)) {
                error = QStringLiteral("damaged: setting %1 (a name of a-z, 0-9 and '-', then a value) is wrong")
                            .arg(model.settings.size() + 1);
                return false;
            }
            model.settings.append(qMakePair(name, text));
        }
    }
    int classCount = 0;
    if (!lines.field("classes", value) || !toInt(value, classCount) || classCount < 1)
        return damaged(QStringLiteral("the number of classes"));
    // Each name takes at least its line feed: a count beyond the bytes left is not believed.
    if (classCount > bytes.size() - lines.offset())
        return damaged(QStringLiteral("the class names"));
    model.classes.clear();
    QSet<QString> seen;
    for (int i = 0; i < classCount; ++i) {
        QString name;
        if (!lines.next(value))
            return damaged(QStringLiteral("the class names (%1 of %2 given)").arg(i).arg(classCount));
        if (!unescaped(value, name) || name.isEmpty() || seen.contains(name))
            return damaged(QStringLiteral("the name of class %1 (not empty, not repeated)").arg(i));
        seen.insert(name);
        model.classes << name;
    }
    if (model.kind == ModelFile::Svm) {
        model.solver = ModelFile::LibSvm;
        if (model.format >= 2) {
            if (!lines.field("solver", value))
                return damaged(QStringLiteral("the solver (solver %1 or solver %2)")
                                   .arg(QLatin1String(libSvmSolver), QLatin1String(libLinearSolver)));
            if (value != libSvmSolver && value != libLinearSolver) {
                error = QStringLiteral("its solver '%1' is not one this tesk applies (%2, %3)")
                            .arg(QString::fromUtf8(value.left(40)), QLatin1String(libSvmSolver),
                                 QLatin1String(libLinearSolver));
                return false;
            }
            if (value == libLinearSolver)
                model.solver = ModelFile::LibLinear;
        } else if (!lines.next(value) || value != "libsvm") {
            return damaged(QStringLiteral("the line 'libsvm'"));
        }
        if (classCount < 2) {
            error = QStringLiteral("damaged: a support-vector model needs at least two classes");
            return false;
        }
        model.svm = bytes.mid(lines.offset());
        QString why;
        if (model.solver == ModelFile::LibLinear) {
            LinearSection found;
            if (!checkLinear(model.svm, classCount, keys, found, why, truncated)) {
                error = QStringLiteral("its LIBLINEAR section is refused: %1").arg(why);
                return false;
            }
            return true;
        }
        SvmSection found;
        if (!checkSection(model.svm, classCount, keys, found, why, truncated)) {
            error = QStringLiteral("its LibSVM section is refused: %1").arg(why);
            return false;
        }
        return true;
    }
    if (!lines.field("measure", value) || value.isEmpty())
        return damaged(QStringLiteral("the measure"));
    model.measure = QString::fromUtf8(value);
    if (!lines.field("k", value) || !toInt(value, model.k) || model.k < 1)
        return damaged(QStringLiteral("k (from 1 up)"));
    int count = 0;
    if (!lines.field("histograms", value) || !toInt(value, count) || count < 1 || count > bytes.size() - lines.offset())
        return damaged(QStringLiteral("the number of histograms"));
    model.labels.clear();
    model.histograms.clear();
    for (int i = 0; i < count; ++i) {
        if (!lines.next(value))
            return damaged(QStringLiteral("histogram %1 of %2").arg(i + 1).arg(count));
        const QList<QByteArray> items = words(value);
        int label = -1;
        QMap<int, double> bins;
        int beyond = 0;
        const PairFault fault = toInt(items.constFirst(), label) && label >= 0 && label < classCount
                                    ? readPairs(items, 1, keys, true, &bins, beyond)
                                    : PairFault::Form;
        if (fault == PairFault::Key) {
            error = QStringLiteral("damaged: histogram %1: %2").arg(i + 1).arg(beyondKeys("key", beyond, keys));
            return false;
        }
        if (fault == PairFault::Form) {
            error = QStringLiteral("damaged: histogram %1 (a class label, then keys ascending from 0 with values from "
                                   "0 up) is wrong")
                        .arg(i + 1);
            return false;
        }
        model.labels << label;
        model.histograms << bins;
    }
    if (lines.offset() != bytes.size()) {
        error = QStringLiteral("damaged: more follows the last of its %1 histograms").arg(count);
        return false;
    }
    return true;
}

} // namespace

QByteArray writeModelFile(const ModelFile& model)
{
    QByteArray text = QByteArray("kind ") + (model.kind == ModelFile::Svm ? "svm" : "nearest") + '\n';
    text += "specification " + model.specification.toUtf8() + '\n';
    text += "border " + QByteArray::number(model.border) + '\n';
    text += "grid " + QByteArray::number(model.grid) + '\n';
    text += QByteArray("normalisation ") + normalisation + '\n';
    text += "power " + number(model.power) + '\n';
    text += QByteArray("orientation ") + (model.orientation == ModelFile::OrientationStored ? "no" : "yes") + '\n';
    for (const QPair<QByteArray, QByteArray>& setting : model.settings)
        text += "setting " + setting.first + ' ' + setting.second + '\n';
    text += "classes " + QByteArray::number(model.classes.size()) + '\n';
    for (const QString& name : model.classes)
        text += escaped(name) + '\n';
    if (model.kind == ModelFile::Svm) {
        text += QByteArray("solver ") + (model.solver == ModelFile::LibLinear ? libLinearSolver : libSvmSolver) + '\n'
                + model.svm;
    } else {
        text += "measure " + model.measure.toUtf8() + '\n';
        text += "k " + QByteArray::number(model.k) + '\n';
        text += "histograms " + QByteArray::number(model.histograms.size()) + '\n';
        for (qsizetype i = 0; i < model.histograms.size(); ++i) {
            text += QByteArray::number(model.labels[i]);
            const QMap<int, double>& bins = model.histograms[i];
            for (auto it = bins.cbegin(); it != bins.cend(); ++it)
                text += ' ' + QByteArray::number(it.key()) + ':' + number(it.value());
            text += '\n';
        }
    }
    return QByteArray(magic) + ' ' + QByteArray::number(modelFormatVersion) + '\n' + checksumField
           + checksumOf(text, 0) + '\n' + text;
}

bool readModelFile(const QByteArray& bytes, ModelFile& model, QString& error)
{
    Lines lines(bytes);
    QByteArray first;
    if (!lines.next(first) || !first.startsWith(QByteArray(magic) + ' ')) {
        error = QStringLiteral("not a tesk model (it does not begin with the line '%1 %2')")
                    .arg(QLatin1String(magic)).arg(modelFormatVersion);
        return false;
    }
    int version = 0;
    if (!toInt(first.mid(qsizetype(sizeof magic)), version) || version < 1 || version > modelFormatVersion) {
        error = QStringLiteral("a tesk model of format '%1'; this tesk reads formats 1 to %2")
                    .arg(QString::fromUtf8(first.mid(qsizetype(sizeof magic)).left(20)))
                    .arg(modelFormatVersion);
        return false;
    }
    model = ModelFile();
    model.format = version;
    QByteArray expected;
    if (version >= 2) {
        QByteArray line;
        if (!lines.next(line) || !line.startsWith(checksumField) || !isChecksum(line.mid(qsizetype(sizeof checksumField) - 1))) {
            error = lines.atEnd() ? QStringLiteral("truncated: it ends before its checksum")
                                  : QStringLiteral("damaged: its checksum line (checksum sha256, then 64 hex digits) "
                                                   "is missing or wrong");
            return false;
        }
        expected = line.mid(qsizetype(sizeof checksumField) - 1);
    }
    const qsizetype checked = lines.offset();
    bool truncated = false;
    const bool read = readBody(bytes, lines, model, error, truncated);
    // A cut file is named truncated, the more useful word; any other mismatch is an edit or damage.
    if (version >= 2 && checksumOf(bytes, checked) != expected) {
        if (read || !truncated)
            error = QStringLiteral("the model was edited or damaged (checksum)");
        return false;
    }
    return read;
}

bool readModelBytes(const QString& path, QByteArray& bytes, QString& error)
{
    const int fd = ::open(bytesOfName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int openError = errno;
        if (openError == ENOENT)
            error = QStringLiteral("no such file");
        else if (openError == EISDIR)
            error = QStringLiteral("is a folder");
        else
            error = QStringLiteral("cannot be read: %1").arg(lowerCase(QString::fromLocal8Bit(std::strerror(openError))));
        return false;
    }
    // A folder opens for reading; only reading it fails.
    struct stat info{};
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd);
        error = QStringLiteral("is a folder");
        return false;
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        error = QStringLiteral("cannot be read: %1").arg(lowerCase(file.errorString()));
        return false;
    }
    bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        error = QStringLiteral("cannot be read: %1").arg(lowerCase(file.errorString()));
        return false;
    }
    return true;
}

QString formatWarning(const ModelFile& model)
{
    if (model.format >= 2)
        return QString();
    return QStringLiteral("a model of format %1, from before models carried a checksum: it is read, but damage to it "
                          "cannot be detected (tesk train writes format %2)")
        .arg(model.format)
        .arg(modelFormatVersion);
}

bool turnsPictures(const ModelFile& model, std::optional<bool> asked)
{
    if (asked)
        return *asked;
    return model.orientation != ModelFile::OrientationStored;
}

bool checkSvmSection(const QByteArray& text, int classes, qint64 keys, SvmSection& found, QString& error)
{
    bool truncated = false;
    return checkSection(text, classes, keys, found, error, truncated);
}

bool checkLinearSection(const QByteArray& text, int classes, qint64 keys, LinearSection& found, QString& error)
{
    bool truncated = false;
    return checkLinear(text, classes, keys, found, error, truncated);
}

} // namespace tesk
