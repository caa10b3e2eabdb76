/*
 * Writes a model as text lines in a fixed order and reads it back with every field checked.
 * readModelFile and checkSvmSection walk through the bytes with Lines, one field after another,
 * and stop at the first wrong one with the reason in `error`. Both kinds of model share the header
 * up to the class names; then a support-vector model goes on with LibSVM's own text, kept as
 * bytes, and a nearest-neighbour model with its labelled histograms. Counts are held against the
 * bytes left before they drive a loop.
 */
#include "model_file.h"

#include "folder_listing.h"

#include <libTESK/CSpecification.h>

#include <QSet>

#include <climits>
#include <cmath>

namespace tesk {

namespace {

// An array and not a pointer, because readModelFile uses sizeof, which counts the closing null as
// well.
const char magic[] = "tesk-model";
// The one value the normalisation line may hold; the reader refuses a file with another.
const char normalisation[] = "counted-pixels";
// Far beyond any picture, and small enough that twice a border stays an int.
constexpr int largestBorder = 1 << 24;

// 17 significant digits bring a double back as exactly the same value; with fewer, a model read
// back could decide differently from the one written.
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
    // The longest int, -2147483648, has 11 characters, so longer text is refused unconverted. A
    // "-" alone has no digits and is refused too.
    if (i == text.size() || text.size() > 11)
        return false;
    for (qsizetype j = i; j < text.size(); ++j)
        if (text[j] < '0' || text[j] > '9')
            return false;
    bool ok = false;
    // Eleven digits can still be 99999999999, which fits the wide type but not an int, hence the
    // range test before the cast.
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
    // The letters of "inf" and "nan" were refused above; an exponent too large, as in 1e999, is
    // refused here. Unlike toInt, this writes `value` even when it returns false.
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
    // Readers compare this with the text's size to find bytes left over, and the LibSVM section is
    // cut out from here.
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

    // The next line as "NAME VALUE"; false when it is not, its value left in `value`.
    bool field(const char* name, QByteArray& value)
    {
        // The line is used up even when the name does not match, so no second name can be tried on
        // it; an optional line needs peek first.
        QByteArray line;
        if (!next(line))
            return false;
        // The blank is part of the prefix, so "k" does not match the line "kind svm", and a second
        // blank would stay in the value.
        const QByteArray prefix = QByteArray(name) + ' ';
        if (!line.startsWith(prefix))
            return false;
        value = line.mid(prefix.size());
        return true;
    }

private:
    // No copy is kept: the bytes given to the constructor must outlive this object.
    const QByteArray& text;
    // Start of the next unread line: 0 or just after a line feed, and equal to the text's size
    // once everything is read.
    qsizetype position = 0;
};

// The words of a line cut at single spaces; one trailing space, as LibSVM writes, is allowed.
QList<QByteArray> words(QByteArray line)
{
    // An empty line still gives one empty item, so callers may take the first without a test. Two
    // blanks in a row give an empty item between them, which toInt and toFinite refuse.
    if (line.endsWith(' '))
        line.chop(1);
    return line.split(' ');
}

// "index:value" pairs from `first` on: indices from 0 strictly ascending below `keyLimit`, values
// finite (and not negative when `counts`).
bool readPairs(const QList<QByteArray>& items, qsizetype first, qint64 keyLimit, bool counts, QMap<int, double>* into)
{
    // Starting at -1 lets 0 be the first index and refuses negative ones by the same comparison
    // that refuses repeats: in "3:1 3:2" the second pair fails, as 3 is not above 3.
    qint64 previous = -1;
    for (qsizetype i = first; i < items.size(); ++i) {
        const qsizetype colon = items[i].indexOf(':');
        int index = 0;
        double value = 0.0;
        if (colon < 0 || !toInt(items[i].left(colon), index) || !toFinite(items[i].mid(colon + 1), value))
            return false;
        if (index <= previous || index >= keyLimit || (counts && value < 0.0))
            return false;
        previous = index;
        // The key is larger than all before it, so the end is the right hint and the insertion
        // needs no search. When a later pair is wrong, the earlier ones stay in the map.
        if (into)
            into->insert(into->cend(), index, value);
    }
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
    // The first item is the name: for 3 classes the rho line must have 4 items, the name and one
    // number for each of 3 pairs.
    if (items.constFirst() != name || items.size() - 1 != count)
        return false;
    for (qsizetype i = 1; i < items.size(); ++i) {
        T value;
        if (!read(items[i], value))
            return false;
        // Appends to what the list already holds; probB is read into the same list after probA.
        values.append(value);
    }
    return true;
}

} // namespace

// Names and order must match what readModelFile asks for, since it takes each field at its place
// and skips none. Nothing is checked here: `labels` must have an entry for each histogram.
QByteArray writeModelFile(const ModelFile& model)
{
    QByteArray text = QByteArray(magic) + ' ' + QByteArray::number(modelFormatVersion) + '\n';
    text += QByteArray("kind ") + (model.kind == ModelFile::Svm ? "svm" : "nearest") + '\n';
    text += "specification " + model.specification.toUtf8() + '\n';
    text += "border " + QByteArray::number(model.border) + '\n';
    text += "grid " + QByteArray::number(model.grid) + '\n';
    text += QByteArray("normalisation ") + normalisation + '\n';
    text += "power " + number(model.power) + '\n';
    text += "classes " + QByteArray::number(model.classes.size()) + '\n';
    for (const QString& name : model.classes)
        text += escaped(name) + '\n';
    // The LibSVM text goes last and without a length, as the reader takes all the bytes that
    // remain.
    if (model.kind == ModelFile::Svm)
        return text + "libsvm\n" + model.svm;
    text += "measure " + model.measure.toUtf8() + '\n';
    text += "k " + QByteArray::number(model.k) + '\n';
    text += "histograms " + QByteArray::number(model.histograms.size()) + '\n';
    for (qsizetype i = 0; i < model.histograms.size(); ++i) {
        text += QByteArray::number(model.labels[i]);
        const QMap<int, double>& bins = model.histograms[i];
        // A line "1 0:2 7:0.5" is a histogram of class 1 with two bins. QMap goes through its keys
        // in ascending order, which readPairs insists on.
        for (auto it = bins.cbegin(); it != bins.cend(); ++it)
            text += ' ' + QByteArray::number(it.key()) + ':' + number(it.value());
        text += '\n';
    }
    return text;
}

// Fills `model` while it checks, so after false it may hold part of the file and must not be used.
// The fields of the other kind of model are left as they were.
bool readModelFile(const QByteArray& bytes, ModelFile& model, QString& error)
{
    Lines lines(bytes);
    QByteArray value;
    QByteArray first;
    if (!lines.next(first) || !first.startsWith(QByteArray(magic) + ' ')) {
        error = QStringLiteral("not a tesk model (it does not begin with the line '%1 %2')")
                    .arg(QLatin1String(magic)).arg(modelFormatVersion);
        return false;
    }
    int version = 0;
    // sizeof magic is 11, ten characters and the closing null; the null makes up for the blank in
    // the line, so the cut starts right at the version.
    if (!toInt(first.mid(qsizetype(sizeof magic)), version) || version != modelFormatVersion) {
        error = QStringLiteral("a tesk model of format '%1'; this tesk reads format %2")
                    .arg(QString::fromUtf8(first.mid(qsizetype(sizeof magic)).left(20)))
                    .arg(modelFormatVersion);
        return false;
    }
    // Every field in its place: the first that is missing or wrong is named.
    const auto damaged = [&](const QString& what) {
        // Whether a whole line is left after the one just tried decides between "truncated" and
        // "damaged".
        error = lines.atEnd() ? QStringLiteral("truncated: it ends before %1").arg(what)
                              : QStringLiteral("damaged: %1 is missing or wrong").arg(what);
        return false;
    };
    if (!lines.field("kind", value) || (value != "svm" && value != "nearest"))
        return damaged(QStringLiteral("the kind (svm or nearest)"));
    model.kind = value == "svm" ? ModelFile::Svm : ModelFile::NearestNeighbours;
    if (!lines.field("specification", value))
        return damaged(QStringLiteral("the specification"));
    // Parsed before the grid is read, because its number of joint bins limits the grid here and
    // the histograms' keys further down.
    const CSpecification specification = CSpecification::parse(QString::fromUtf8(value));
    if (!specification.isValid()) {
        error = QStringLiteral("damaged: its specification is refused: %1").arg(specification.error());
        return false;
    }
    model.specification = specification.canonicalText();
    if (!lines.field("border", value) || !toInt(value, model.border) || model.border < 0 || model.border > largestBorder)
        return damaged(QStringLiteral("the border (a whole number from 0 up)"));
    // The keys number joint bins times grid squared and must fit an int. Dividing the limit by the
    // grid avoids forming the full product, and the test against 1 must come first to keep that
    // divisor from being 0. With 1000 joint bins a grid of 1465 passes (1465000 against 1465859)
    // and 1466 does not.
    if (!lines.field("grid", value) || !toInt(value, model.grid) || model.grid < 1
        || specification.jointBins() * model.grid > INT_MAX / model.grid)
        return damaged(QStringLiteral("the grid (from 1 up, its keys within 2^31 - 1)"));
    if (!lines.field("normalisation", value) || value != normalisation)
        return damaged(QStringLiteral("the normalisation (%1)").arg(QLatin1String(normalisation)));
    if (!lines.field("power", value) || !toFinite(value, model.power) || !(model.power > 0.0))
        return damaged(QStringLiteral("the power (a number above 0)"));
    int classCount = 0;
    if (!lines.field("classes", value) || !toInt(value, classCount) || classCount < 1)
        return damaged(QStringLiteral("the number of classes"));
    // Each name takes at least its line feed: a count beyond the bytes left is not believed.
    if (classCount > bytes.size() - lines.offset())
        return damaged(QStringLiteral("the class names"));
    model.classes.clear();
    // Labels are positions in `classes`, so a name given twice would leave two labels that cannot
    // be told apart. Names are compared after unescaping.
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
        if (!lines.next(value) || value != "libsvm")
            return damaged(QStringLiteral("the line 'libsvm'"));
        // One class leaves no pair to separate; a nearest-neighbour model may have just one.
        if (classCount < 2) {
            error = QStringLiteral("damaged: a support-vector model needs at least two classes");
            return false;
        }
        // Takes everything to the last byte. checkSvmSection refuses whatever follows the last
        // support vector, so this branch can return without the test for leftovers below.
        model.svm = bytes.mid(lines.offset());
        SvmSection found;
        QString why;
        if (!checkSvmSection(model.svm, classCount, found, why)) {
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
    // Each histogram takes at least its line feed: with 40 bytes left, a count of 41 is refused
    // before the loop starts.
    if (!lines.field("histograms", value) || !toInt(value, count) || count < 1 || count > bytes.size() - lines.offset())
        return damaged(QStringLiteral("the number of histograms"));
    // The test on the grid keeps this within an int. 64 joint bins on a grid of 2 give keys from 0
    // to 255.
    const qint64 keyLimit = specification.jointBins() * model.grid * model.grid;
    model.labels.clear();
    model.histograms.clear();
    for (int i = 0; i < count; ++i) {
        if (!lines.next(value))
            return damaged(QStringLiteral("histogram %1 of %2").arg(i + 1).arg(count));
        const QList<QByteArray> items = words(value);
        // A line with nothing but its label passes and gives a histogram without bins, as
        // readPairs then has no pair to check.
        int label = -1;
        QMap<int, double> bins;
        if (!toInt(items.constFirst(), label) || label < 0 || label >= classCount
            || !readPairs(items, 1, keyLimit, true, &bins))
            return damaged(QStringLiteral("histogram %1 (a class label, then keys ascending from 0 below %2 with "
                                          "values from 0 up)")
                               .arg(i + 1)
                               .arg(keyLimit));
        model.labels << label;
        model.histograms << bins;
    }
    // Also catches a last piece without a line feed, which next would not hand out.
    if (lines.offset() != bytes.size()) {
        error = QStringLiteral("damaged: more follows the last of its %1 histograms").arg(count);
        return false;
    }
    return true;
}

// Expects the fields in the order LibSVM writes them. `classes` must be at least 2, which
// readModelFile has made sure of, so that a support vector has a coefficient. `found` is complete
// only when this returns true.
bool checkSvmSection(const QByteArray& text, int classes, SvmSection& found, QString& error)
{
    Lines lines(text);
    QByteArray value;
    const auto refuse = [&](const QString& why) {
        error = lines.atEnd() ? QStringLiteral("truncated before %1").arg(why) : why;
        return false;
    };
    if (!lines.field("svm_type", value) || value != "c_svc")
        return refuse(QStringLiteral("its svm_type is not c_svc"));
    if (!lines.field("kernel_type", value) || (value != "rbf" && value != "linear"))
        return refuse(QStringLiteral("its kernel_type is not rbf or linear"));
    found.rbf = value == "rbf";
    // A linear kernel has no gamma line; one given all the same is refused where nr_class is
    // expected.
    if (found.rbf) {
        double gamma = 0.0;
        if (!lines.field("gamma", value) || !toFinite(value, gamma) || !(gamma > 0.0))
            return refuse(QStringLiteral("its gamma is missing or not above 0"));
    }
    int nrClass = 0;
    if (!lines.field("nr_class", value) || !toInt(value, nrClass) || nrClass != classes)
        return refuse(QStringLiteral("its nr_class is not the model's %1 classes").arg(classes));
    int total = 0;
    if (!lines.field("total_sv", value) || !toInt(value, total) || total < 1)
        return refuse(QStringLiteral("its total_sv is missing or below 1"));
    // One decision per pair of classes: 4 classes make 4 * 3 / 2 = 6. The product is formed in 64
    // bits, as it passes the int range from 46342 classes on.
    const qint64 pairs = qint64(classes) * (classes - 1) / 2;
    // The numbers read into this and the lists below are only checked; the model keeps the text
    // itself.
    QList<double> doubles;
    if (!svmNumbers(lines, "rho", pairs, doubles, toFinite))
        return refuse(QStringLiteral("rho: it needs %1 finite values, one per pair of classes").arg(pairs));
    QList<int> labels;
    if (!svmNumbers(lines, "label", classes, labels, toInt))
        return refuse(QStringLiteral("label: it needs %1 labels").arg(classes));
    // The count is already right, so labels in range without a repeat must be all of 0 to classes
    // - 1. Their order is free: 2 0 1 passes for three classes. The range is tested before the
    // label is used as an index.
    QList<bool> labelSeen(classes, false);
    for (int label : labels) {
        if (label < 0 || label >= classes || labelSeen[label])
            return refuse(QStringLiteral("label: the labels must be 0 to %1, each once").arg(classes - 1));
        labelSeen[label] = true;
    }
    // probA and probB come together or not at all.
    QByteArray line;
    // Only looked at, since the line may already be nr_sv, which has to be read again below.
    if (lines.peek(line) && line.startsWith("probA")) {
        QList<double> probabilities;
        if (!svmNumbers(lines, "probA", pairs, probabilities, toFinite))
            return refuse(QStringLiteral("probA: it needs %1 finite values").arg(pairs));
        if (!svmNumbers(lines, "probB", pairs, probabilities, toFinite))
            return refuse(QStringLiteral("probB: it needs %1 finite values after probA").arg(pairs));
        // Never set to false here, so the caller has to pass a fresh SvmSection.
        found.probability = true;
    }
    QList<int> counts;
    if (!svmNumbers(lines, "nr_sv", classes, counts, toInt))
        return refuse(QStringLiteral("nr_sv: it needs %1 counts").arg(classes));
    // Wider than the counts, as several that each fit an int can add up to more than one holds.
    qint64 sum = 0;
    for (int count : counts) {
        if (count < 0)
            return refuse(QStringLiteral("nr_sv: a count is negative"));
        sum += count;
    }
    // LibSVM finds the vectors of each class by adding up nr_sv, so a sum above total_sv would
    // lead past the last vector.
    if (sum != total)
        return refuse(QStringLiteral("nr_sv: the counts add up to %1, not to total_sv %2").arg(sum).arg(total));
    if (!lines.next(line) || line != "SV")
        return refuse(QStringLiteral("the line SV"));
    // Each support vector takes at least its line feed: a total beyond the bytes left is not believed.
    if (total > text.size() - lines.offset())
        return refuse(QStringLiteral("%1 support vectors (total_sv)").arg(total));
    for (int i = 0; i < total; ++i) {
        if (!lines.next(line))
            return refuse(QStringLiteral("%1 support vector%2: only %3 found")
                              .arg(total).arg(total == 1 ? QString() : QStringLiteral("s")).arg(i));
        const QList<QByteArray> items = words(line);
        // A line holds classes - 1 coefficients, then the pairs: for 3 classes "0.5 -1 1:0.25 4:2"
        // is two coefficients and two pairs.
        if (items.size() < classes - 1)
            return refuse(QStringLiteral("support vector %1: it needs %2 coefficients").arg(i + 1).arg(classes - 1));
        for (int j = 0; j < classes - 1; ++j) {
            double v = 0.0;
            if (!toFinite(items[j], v))
                return refuse(QStringLiteral("support vector %1: its coefficients must be finite numbers").arg(i + 1));
        }
        // A vector whose values are all zero has no pairs. `words` has cut one trailing blank; a
        // second one shows up as the empty last item allowed here.
        const bool empty = items.size() == classes - 1 || (items.size() == classes && items.constLast().isEmpty());
        // The limit itself is excluded, so INT_MAX is still a valid index; the sum is formed in 64
        // bits because it does not fit an int.
        if (!empty && !readPairs(items, classes - 1, qint64(INT_MAX) + 1, false, nullptr))
            return refuse(QStringLiteral("support vector %1: its index:value pairs need indices from 0 strictly "
                                         "ascending and finite values")
                              .arg(i + 1));
    }
    found.supportVectors = total;
    if (lines.offset() != text.size())
        return refuse(QStringLiteral("more follows its %1 support vectors").arg(total));
    return true;
}

} // namespace tesk
