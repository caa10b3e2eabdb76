// The model file of tesk train as its reader and writer see it: format-1 files of an earlier tesk
// still read (with the warning), every format-2 file writes back to its own bytes, and no byte of a
// format-2 file can change unnoticed.
#include "model_file.h"

#include <libTESK/CSpecification.h>
#include <libTESK/CSystemSet.h>

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>

#include <memory>
#include <optional>
#include <ostream>
#include <string>

// GoogleTest finds a PrintTo by argument-dependent lookup, so this one has to stand in QString's
// own namespace, the global one, and not in the unnamed namespace below. With it a failed
// comparison shows both strings as readable text.
void PrintTo(const QString& text, std::ostream* out)
{
    *out << text.toStdString();
}

namespace {

// Takes the file whole and in binary, so line ends reach the reader as they are stored.
QByteArray fixture(const char* name)
{
    QFile file(QStringLiteral(TESK_TEST_DATA_DIR "/models/") + QLatin1String(name));
    // EXPECT_TRUE and not ASSERT_TRUE: the ASSERT macros return without a value, which does not
    // compile in a function that returns one. The test goes on after the report.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return file.readAll();
}

// The offset of the first byte the checksum covers.
qsizetype afterChecksumLine(const QByteArray& bytes)
{
    // The inner search finds the end of the first line, the outer one the end of the second. In a
    // format-2 file the line feeds are at 12 and 93 ("checksum sha256 " and 64 digits are 80
    // characters), so the result is 94. Without a second line feed indexOf gives -1 and the result
    // is 0: the whole text counts as the body.
    return bytes.indexOf('\n', bytes.indexOf('\n') + 1) + 1;
}

// The bytes with the checksum made right again for what follows it: an edit that only the other
// checks can catch.
QByteArray resealed(const QByteArray& bytes)
{
    // Both leading lines are written anew and only the body is kept, so an edit to the format or
    // checksum line would be lost here. Cases about those two lines must therefore use their bytes
    // without this function.
    const qsizetype body = afterChecksumLine(bytes);
    const QByteArray sum = QCryptographicHash::hash(bytes.mid(body), QCryptographicHash::Sha256).toHex();
    return "tesk-model 2\nchecksum sha256 " + sum + '\n' + bytes.mid(body);
}

// Compares field by field but leaves out the format number, which differs between a model read
// from format 1 and its rewrite in format 2. The power and the histograms are compared exactly, so
// a number that loses a digit on its way through the text counts as a difference. A field added to
// the model needs a term here, or the round trips below will not notice its loss.
bool sameModel(const tesk::ModelFile& a, const tesk::ModelFile& b)
{
    return a.kind == b.kind && a.solver == b.solver && a.specification == b.specification && a.border == b.border && a.grid == b.grid
           && a.power == b.power && a.orientation == b.orientation && a.settings == b.settings
           && a.classes == b.classes && a.svm == b.svm && a.measure == b.measure && a.k == b.k
           && a.labels == b.labels && a.histograms == b.histograms;
}

// A format-1 fixture read and written in the current format, the orientation it leaves to the
// command line made explicit.
QByteArray current(const char* name, tesk::ModelFile& model)
{
    // The model is handed back as well as its bytes, with the orientation already set, so that a
    // caller can compare it with what those bytes read as. The orientation has to be set after the
    // read, which leaves it as not recorded for format 1.
    QString error;
    EXPECT_TRUE(tesk::readModelFile(fixture(name), model, error)) << name << ": " << error.toStdString();
    model.orientation = tesk::ModelFile::OrientationTurned;
    return tesk::writeModelFile(model);
}

TEST(ModelFile, FormatOneIsReadWithAWarningAndLeavesTheOrientationToTheCommandLine)
{
    // Both kinds of classifier are read, since each has its own section after the shared header.
    for (const char* name : {"format1-svm.model", "format1-nearest.model"}) {
        SCOPED_TRACE(name);
        tesk::ModelFile model;
        QString error;
        ASSERT_TRUE(tesk::readModelFile(fixture(name), model, error)) << error.toStdString();
        EXPECT_EQ(model.format, 1);
        EXPECT_TRUE(tesk::formatWarning(model).contains(QLatin1String("format 1")));
        EXPECT_EQ(model.orientation, tesk::ModelFile::OrientationNotRecorded);
        // With no choice on the command line a model without a recorded orientation turns the
        // pictures; an explicit false overrides that.
        EXPECT_TRUE(tesk::turnsPictures(model, std::nullopt));
        EXPECT_FALSE(tesk::turnsPictures(model, false));
        EXPECT_EQ(model.specification, QStringLiteral("Lx(2,8,-40,40)+Ly(2,8,-40,40)"));
        EXPECT_EQ(model.classes, QStringList({"checker", "hstripes", "noise", "vstripes"}));

        tesk::ModelFile again;
        // This call reads the fixture into model a second time and sets its orientation to turned
        // before the outer read runs. The comparison at the end of the loop is therefore against
        // the completed model, not the one checked above.
        ASSERT_TRUE(tesk::readModelFile(current(name, model), again, error)) << error.toStdString();
        EXPECT_EQ(again.format, 2);
        EXPECT_TRUE(tesk::formatWarning(again).isEmpty());
        EXPECT_TRUE(sameModel(model, again));
    }
}

TEST(ModelFile, WrittenReadAndWrittenAgainIsTheSameBytes)
{
    tesk::ModelFile svm;
    const QByteArray svmBytes = current("format1-svm.model", svm);
    tesk::ModelFile nearest;
    const QByteArray nearestBytes = current("format1-nearest.model", nearest);
    // Everything the header can hold that a trained model need not: the stored orientation,
    // settings, names that need escapes, a power of 17 digits.
    tesk::ModelFile unusual = svm;
    // The opposite of what current() sets, so both values of the orientation pass through the
    // writer and the reader.
    unusual.orientation = tesk::ModelFile::OrientationStored;
    // The first value holds blanks, a colon and parentheses: a setting's value runs to the end of
    // its line, and only its name is limited to a few characters.
    unusual.settings = {{"search", "C 2^3 gamma 2^-1: accuracy 0.950 (19 of 20)"}, {"seed", "7"}};
    // The header is read line by line, so a raw line feed in a class name would split it into two
    // lines, and a backslash has to be told from the start of an escape. The accented letter takes
    // two bytes in UTF-8.
    unusual.classes = QStringList({"tab\there", "back\\slash", "line\nfeed", "caf\u00e9"});
    unusual.power = 0.1;
    const struct
    {
        const char* name;
        QByteArray bytes;
    } cases[] = {{"svm", svmBytes}, {"nearest", nearestBytes}, {"unusual header", tesk::writeModelFile(unusual)}};
    // Bytes are compared here, not fields: a different order of lines or another spelling of a
    // number would fail even if it read back as the same model.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tesk::ModelFile read;
        QString error;
        ASSERT_TRUE(tesk::readModelFile(c.bytes, read, error)) << error.toStdString();
        EXPECT_EQ(tesk::writeModelFile(read), c.bytes);
    }
    // Equal bytes do not show that the writer stored everything, because a field it left out would
    // be missing from both texts. The unusual model is therefore also compared field by field with
    // the object it was written from.
    tesk::ModelFile read;
    QString error;
    ASSERT_TRUE(tesk::readModelFile(cases[2].bytes, read, error));
    EXPECT_TRUE(sameModel(read, unusual));
}

TEST(ModelFile, EveryByteChangedAfterTheFirstLineIsRefused)
{
    // Only the bytes of these two are used; current() needs somewhere to put the models it reads.
    tesk::ModelFile svm, nearest;
    for (const QByteArray& good : {current("format1-svm.model", svm), current("format1-nearest.model", nearest)}) {
        const qsizetype body = afterChecksumLine(good);
        // The first line is left out because the checksum does not cover it: flipping the lowest
        // bit of its '2' gives '3', which is a later format and has a message of its own.
        for (qsizetype i = good.indexOf('\n') + 1; i < good.size(); ++i) {
            QByteArray damaged = good;
            // Flipping the lowest bit changes the byte whatever its value. In the checksum '0'
            // becomes '1', a valid digit of another sum, while 'a' becomes a backquote, which is
            // no hex digit; hence the two messages accepted for that line.
            damaged[i] = char(damaged[i] ^ 0x01);
            tesk::ModelFile model;
            QString error;
            // ASSERT stops at the first byte that goes unnoticed, so one fault does not produce a
            // message for each of the bytes after it.
            ASSERT_FALSE(tesk::readModelFile(damaged, model, error)) << "byte " << i;
            if (i < body)   // the checksum itself: another sum, or no sum at all
                ASSERT_TRUE(error == QLatin1String("the model was edited or damaged (checksum)")
                            || error.startsWith(QLatin1String("damaged: its checksum line")))
                    << "byte " << i << ": " << error.toStdString();
            else   // a count raised, or the last line feed gone, reads as a cut file
                ASSERT_TRUE(error == QLatin1String("the model was edited or damaged (checksum)")
                            || error.contains(QLatin1String("truncated")))
                    << "byte " << i << ": " << error.toStdString();
        }
    }
}

TEST(ModelFile, FieldsOfTheNewFormatAreChecked)
{
    tesk::ModelFile svm;
    const std::string good = current("format1-svm.model", svm).toStdString();
    // Replaces the first occurrence of a text and seals the result again, so that the field's own
    // check has to refuse it and not the checksum. A text that does not occur is reported by name,
    // which shows when the fixture or the header's wording has moved away from a case.
    const auto edited = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return resealed(QByteArray::fromStdString(text.replace(at, from.size(), to)));
    };
    // The two cut files keep the checksum of the whole one and so no longer match it, yet the
    // expected message is that of a truncated file: the more telling cause is named. The settings
    // cases insert a line after the orientation, where the reader expects them. The last case
    // leaves 8 x 8 joint bins in one cell, 64 keys instead of the 256 of a grid of 2.
    const struct
    {
        const char* name;
        QByteArray bytes;
        const char* error;   // the message, or how it begins when it ends in ": "; empty: the file is read
    } cases[] = {
        {"a later format", "tesk-model 3\n" + QByteArray::fromStdString(good.substr(good.find('\n') + 1)),
         "a tesk model of format '3'; this tesk reads formats 1 to 2"},
        {"no checksum line", QByteArray::fromStdString(good).replace("checksum sha256", "checksum sha1"),
         "damaged: its checksum line (checksum sha256, then 64 hex digits) is missing or wrong"},
        {"cut after the checksum line", QByteArray::fromStdString(good.substr(0, good.find("kind"))),
         "truncated: it ends before the kind (svm or nearest)"},
        {"cut in the header, its checksum kept", QByteArray::fromStdString(good.substr(0, good.find("power"))),
         "truncated: it ends before the power (a number above 0)"},
        {"orientation neither yes nor no", edited("orientation yes", "orientation 1"),
         "damaged: the orientation (yes or no) is missing or wrong"},
        {"orientation no", edited("orientation yes", "orientation no"), ""},
        {"a setting", edited("orientation yes\n", "orientation yes\nsetting seed-1 7 and more\n"), ""},
        {"a setting without a value", edited("orientation yes\n", "orientation yes\nsetting seed\n"),
         "damaged: setting 1 (a name of a-z, 0-9 and '-', then a value) is wrong"},
        {"a setting's name in capitals", edited("orientation yes\n", "orientation yes\nsetting Seed 1\n"),
         "damaged: setting 1 (a name of a-z, 0-9 and '-', then a value) is wrong"},
        {"another solver", edited("solver libsvm", "solver svmlight"),
         "its solver 'svmlight' is not one this tesk applies (libsvm, liblinear)"},
        {"a LibSVM section under solver liblinear", edited("solver libsvm", "solver liblinear"),
         "its LIBLINEAR section is refused: its solver_type is missing or not L2R_L2LOSS_SVC_DUAL or L2R_L2LOSS_SVC "
         "(L2-regularised L2-loss support vectors, one against the rest)"},
        {"the solver line of format 1", edited("solver libsvm", "libsvm"),
         "damaged: the solver (solver libsvm or solver liblinear) is missing or wrong"},
        {"keys beyond the grid's cells", edited("grid 2", "grid 1"), "its LibSVM section is refused: support vector "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tesk::ModelFile model;
        QString error;
        // An empty message starts with the terminating zero, so !*c.error is true just for the
        // cases that must be read.
        EXPECT_EQ(tesk::readModelFile(c.bytes, model, error), !*c.error);
        const QString expected = QString::fromUtf8(c.error);
        // An expected text that ends in a blank is only a beginning. The vector and key named
        // after it depend on the fixture's contents, so the message is checked at both ends and
        // not in between.
        if (expected.endsWith(QLatin1String(" ")))
            EXPECT_TRUE(error.startsWith(expected) && error.endsWith(QLatin1String(
                            " keys of its specification's joint bins times its grid's cells")))
                << error.toStdString();
        else
            EXPECT_EQ(error, expected);
    }
}

TEST(ModelFile, StoredHistogramsBeyondTheKeysAreRefused)
{
    tesk::ModelFile nearest;
    // The histograms stay as they are and only the specification shrinks, to 2 x 8 = 16 joint bins
    // in a single cell. Keys that were valid among 64 then lie beyond the limit. Which key is met
    // first depends on the fixture, so the message is again checked at its two ends.
    const QByteArray good = current("format1-nearest.model", nearest);
    QByteArray fewer = good;
    fewer.replace("specification Lx(2,8,-40,40)", "specification Lx(2,2,-40,40)");
    tesk::ModelFile model;
    QString error;
    EXPECT_FALSE(tesk::readModelFile(resealed(fewer), model, error));
    EXPECT_TRUE(error.startsWith(QLatin1String("damaged: histogram 1: key ")) &&
                error.endsWith(QLatin1String(" is beyond the 16 keys of its specification's joint bins times its grid's "
                                             "cells")))
        << error.toStdString();
}

TEST(ModelFile, LibSvmSectionMessagesSayWhatIsWrong)
{
    // The lines before total_sv, shared by the cases that go wrong later. The section is checked
    // directly here, without a model file around it, so no checksum has to be made right.
    const QByteArray head = "svm_type c_svc\nkernel_type rbf\ngamma 0.5\nnr_class 2\n";
    const struct
    {
        const char* name;
        QByteArray text;
        const char* error;
    } cases[] = {
        {"cut before gamma", "svm_type c_svc\nkernel_type rbf\n", "truncated before its gamma"},
        {"gamma 0", "svm_type c_svc\nkernel_type rbf\ngamma 0\nnr_class 2\n", "its gamma is missing or not above 0"},
        {"total_sv beyond the int range", head + "total_sv 4700000000\nrho 0\n",
         "its total_sv 4700000000 is too large: at most 2147483647 support vectors are read"},
        {"total_sv 0", head + "total_sv 0\nrho 0\n", "its total_sv is missing or below 1"},
        {"total_sv beyond the text", head + "total_sv 90\nrho 0\nlabel 0 1\nnr_sv 45 45\nSV\n1 0:1\n",
         "truncated before 90 support vectors (total_sv): the rest of the file cannot hold them"},
        {"the last vector's coefficient", head + "total_sv 2\nrho 0\nlabel 0 1\nnr_sv 1 1\nSV\n1 0:1\nx 0:1\n",
         "support vector 2: its coefficients must be finite numbers"},
        {"an index beyond the keys", head + "total_sv 2\nrho 0\nlabel 0 1\nnr_sv 1 1\nSV\n1 0:1\n-1 0:1 10:1\n",
         "support vector 2: index 10 is beyond the 10 keys of its specification's joint bins times its grid's cells"},
        {"the last index within the keys", head + "total_sv 2\nrho 0\nlabel 0 1\nnr_sv 1 1\nSV\n1 0:1\n-1 0:1 9:1\n",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tesk::SvmSection found;
        QString error;
        // The arguments 2 and 10 are the model's classes and its keys; the sections above are
        // written to fit both.
        EXPECT_EQ(tesk::checkSvmSection(c.text, 2, 10, found, error), !*c.error);
        EXPECT_EQ(error, QString::fromUtf8(c.error));
    }
}

// A LIBLINEAR section as save_model writes it: three classes, nr_feature 2 and a bias, so three
// rows of three weights, each followed by a blank.
const QByteArray linearHead = "solver_type L2R_L2LOSS_SVC_DUAL\nnr_class 3\nlabel 0 1 2\nnr_feature 2\nbias 1\nw\n";
// The rows are the features and the columns the classes, with the bias as the third row. Built
// from linearHead, which must stay defined above it: objects of one source file are initialised in
// the order of their definitions.
const QByteArray linearGood = linearHead + "0.5 -0.25 0 \n-1 2 3e-05 \n0.125 0 -0.5 \n";

TEST(ModelFile, LibLinearSectionsAreCheckedBeforeLibLinearLoadsThem)
{
    // Works on a copy of the good section. The check that the text occurs keeps a case from
    // silently testing the unchanged section after linearGood is edited.
    const auto with = [](const char* from, const char* to) {
        QByteArray text = linearGood;
        EXPECT_TRUE(text.contains(from)) << from;
        return text.replace(from, to);
    };
    // A section needs nr_feature rows, and one more with a bias. With nr_feature 3 that is 4 rows:
    // the 3 present are too few, and an added empty line is a row 4 without numbers. nr_feature
    // 2147483647 gives 2147483648 rows of 3, the 6442450944 weights of the message. A row without
    // its line feed is not counted. The first 48 bytes of the header end right after the word
    // label.
    const struct
    {
        const char* name;
        QByteArray text;
        int classes;
        const char* error;   // empty: accepted
    } cases[] = {
        {"as written", linearGood, 3, ""},
        {"solved in the primal", with("L2R_L2LOSS_SVC_DUAL", "L2R_L2LOSS_SVC"), 3, ""},
        {"labels in another order", with("label 0 1 2", "label 2 0 1"), 3, ""},
        {"no bias: one row fewer", with("bias 1\nw\n0.5 -0.25 0 \n", "bias -1\nw\n"), 3, ""},
        {"two classes: one column",
         "solver_type L2R_L2LOSS_SVC_DUAL\nnr_class 2\nlabel 1 0\nnr_feature 1\nbias 1\nw\n0.5 \n-2 \n", 2, ""},
        {"nr_feature 0: the bias alone", with("nr_feature 2\nbias 1\nw\n0.5 -0.25 0 \n-1 2 3e-05 \n", "nr_feature 0\nbias 1\nw\n"),
         3, ""},
        {"logistic regression", with("L2R_L2LOSS_SVC_DUAL", "L2R_LR"), 3,
         "its solver_type is missing or not L2R_L2LOSS_SVC_DUAL or L2R_L2LOSS_SVC (L2-regularised L2-loss support "
         "vectors, one against the rest)"},
        {"Crammer and Singer", with("L2R_L2LOSS_SVC_DUAL", "MCSVM_CS"), 3,
         "its solver_type is missing or not L2R_L2LOSS_SVC_DUAL or L2R_L2LOSS_SVC (L2-regularised L2-loss support "
         "vectors, one against the rest)"},
        {"classes of another model", linearGood, 4, "its nr_class is not the model's 4 classes"},
        {"a label repeated", with("label 0 1 2", "label 0 1 1"), 3, "label: the labels must be 0 to 2, each once"},
        {"a label missing", with("label 0 1 2", "label 0 1"), 3, "label: it needs 3 labels"},
        {"nr_feature beyond the keys", with("nr_feature 2", "nr_feature 11"), 3,
         "its nr_feature 11 is beyond the 10 keys of its specification's joint bins times its grid's cells"},
        {"nr_feature negative", with("nr_feature 2", "nr_feature -1"), 3, "its nr_feature is missing or below 0"},
        {"the bias not a number", with("bias 1", "bias nan"), 3, "its bias is missing or not a finite number"},
        {"the line w missing", with("w\n", "W\n"), 3, "the line w is missing"},
        {"a weight not finite", with("3e-05", "inf"), 3, "row 2 of its weights: it needs 3 finite numbers"},
        {"a row short", with("-1 2 3e-05 ", "-1 2"), 3, "row 2 of its weights: it needs 3 finite numbers"},
        {"a row long", with("-1 2 3e-05 ", "-1 2 3e-05 4"), 3, "row 2 of its weights: it needs 3 finite numbers"},
        {"a row fewer, the file long enough", with("nr_feature 2", "nr_feature 3") + "\n", 3,
         "row 4 of its weights: it needs 3 finite numbers"},
        {"a row fewer", with("nr_feature 2", "nr_feature 3"), 3, "truncated before its 4 rows of weights: only 3 found"},
        {"more weights than the text holds", with("nr_feature 2", "nr_feature 9"), 3,
         "truncated before its 10 rows of weights: the rest of the file cannot hold them"},
        {"weights beyond LIBLINEAR's int", with("nr_feature 2", "nr_feature 2147483647"), 3,
         "its 6442450944 weights are too many: at most 2147483647 are read"},
        {"more after the weights", linearGood + "0 0 0 \n", 3, "more follows its 3 rows of weights"},
        {"the last line feed gone", linearGood.chopped(1), 3, "truncated before its 3 rows of weights: only 2 found"},
        {"cut in the header", linearHead.left(48), 3, "truncated before its label line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The key limit 10 for the first ten keys; the int case needs keys of its own.
        const qint64 keys = QByteArray(c.name).startsWith("weights beyond") ? qint64(1) << 31 : 10;
        tesk::LinearSection found;
        QString error;
        // Labels, rows and keys are judged against the caller's class count and key limit, which
        // is why the good section is refused when 4 classes are asked for.
        EXPECT_EQ(tesk::checkLinearSection(c.text, c.classes, keys, found, error), !*c.error);
        EXPECT_EQ(error, QString::fromUtf8(c.error));
    }
}

TEST(ModelFile, LibLinearModelsAreWrittenAndReadUnderTheirSolverLine)
{
    tesk::ModelFile svm;
    // Called for the model it fills in; the bytes it returns are not needed.
    current("format1-svm.model", svm);
    tesk::ModelFile linear = svm;
    linear.solver = tesk::ModelFile::LibLinear;
    // The fixture has four classes and linearGood three; with the fourth name kept, the section
    // would be refused for its nr_class.
    linear.classes = QStringList({"checker", "hstripes", "noise"});
    linear.svm = linearGood;
    const QByteArray bytes = tesk::writeModelFile(linear);
    // The section follows the solver line unchanged and ends the file, with nothing added after
    // it.
    EXPECT_TRUE(bytes.endsWith("\nnoise\nsolver liblinear\n" + linearGood));
    tesk::ModelFile read;
    QString error;
    ASSERT_TRUE(tesk::readModelFile(bytes, read, error)) << error.toStdString();
    EXPECT_EQ(read.solver, tesk::ModelFile::LibLinear);
    EXPECT_TRUE(sameModel(read, linear));
    EXPECT_EQ(tesk::writeModelFile(read), bytes);
    // The section is checked against the header's keys, as a LibSVM section is: 8 bins, one cell.
    QByteArray fewer = bytes;
    // One bin for each of the two filters makes 1 x 1 joint bins, and grid 1 makes one cell: a
    // single key, while the section has nr_feature 2. Resealing lets the file get past the
    // checksum to that check.
    fewer.replace("specification Lx(2,8,-40,40)+Ly(2,8,-40,40)", "specification Lx(2,1,-40,40)+Ly(2,1,-40,40)");
    fewer.replace("grid 2", "grid 1");
    EXPECT_FALSE(tesk::readModelFile(resealed(fewer), read, error));
    EXPECT_EQ(error, QStringLiteral("its LIBLINEAR section is refused: its nr_feature 2 is beyond the 1 keys of its "
                                    "specification's joint bins times its grid's cells"));
    // Read as a LibSVM section, the same text is refused: the solver line decides.
    QByteArray asLibSvm = bytes;
    asLibSvm.replace("solver liblinear", "solver libsvm");
    EXPECT_FALSE(tesk::readModelFile(resealed(asLibSvm), read, error));
    EXPECT_TRUE(error.startsWith(QLatin1String("its LibSVM section is refused: "))) << error.toStdString();
}

} // namespace

// A set's keys are its histograms' joint bins, histogram after histogram, in each of the grid's
// cells: the stored keys and a solver's indices must lie below the set's own count of them.
TEST(ModelFile, ASetIsStoredAndItsKeysAreTheSets)
{
    const QString text = QStringLiteral("Lx(1,4,-9,9)+Ly(1,2,-9,9);Lxx(1,3,-5,5)");
    // The set is built from the same text and grid as the model below, so its own key count can
    // serve as the limit the reader is held to.
    const std::unique_ptr<CSystemSet> set(CSystemSet::create(CSpecification::parseSet(text), 2, true));
    ASSERT_TRUE(set);
    const qint64 keys = set->keyCount();   // (8 + 3) x 4
    ASSERT_EQ(keys, 44);
    tesk::ModelFile model;
    model.kind = tesk::ModelFile::NearestNeighbours;
    model.specification = text;
    model.border = 4;
    model.grid = 2;
    model.measure = QStringLiteral("l1");
    model.classes = {QStringLiteral("a")};
    model.labels = {0};
    // Uses the first and the last key, 0 and 43, so an upper limit that is one too low would
    // refuse this file.
    model.histograms = {{{0, 0.5}, {int(keys) - 1, 0.5}}};
    tesk::ModelFile read;
    QString error;
    ASSERT_TRUE(tesk::readModelFile(tesk::writeModelFile(model), read, error)) << error.toStdString();
    EXPECT_TRUE(sameModel(read, model));

    // The writer puts the key down unchecked and seals the file properly; refusing it is left to
    // the reader.
    model.histograms = {{{0, 0.5}, {int(keys), 0.5}}};
    EXPECT_FALSE(tesk::readModelFile(tesk::writeModelFile(model), read, error));
    EXPECT_EQ(error, QStringLiteral("damaged: histogram 1: key 44 is beyond the 44 keys of its specification's joint "
                                    "bins times its grid's cells"));

    // A file of format 1 was written before sets.
    model.histograms = {{{0, 0.5}}};
    // The histogram is valid again, so the set in the specification is what remains to be refused.
    // The format-1 text is made by dropping the first two lines and the orientation, then putting
    // the old first line in front; the cut has to come before that, as it counts line feeds from
    // the start.
    QByteArray old = tesk::writeModelFile(model);
    old.remove(0, afterChecksumLine(old));
    old.replace("orientation yes\n", "");
    old.prepend("tesk-model 1\n");
    EXPECT_FALSE(tesk::readModelFile(old, read, error));
    EXPECT_TRUE(error.startsWith(QLatin1String("damaged: its specification is refused: "))) << error.toStdString();
}
