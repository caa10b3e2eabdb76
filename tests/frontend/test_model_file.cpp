// The model file of tesk train as its reader and writer see it: format-1 files of an earlier tesk
// still read (with the warning), every format-2 file writes back to its own bytes, and no byte of a
// format-2 file can change unnoticed.
#include "model_file.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>

#include <optional>
#include <ostream>
#include <string>

void PrintTo(const QString& text, std::ostream* out)
{
    *out << text.toStdString();
}

namespace {

QByteArray fixture(const char* name)
{
    QFile file(QStringLiteral(TESK_TEST_DATA_DIR "/models/") + QLatin1String(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return file.readAll();
}

// The offset of the first byte the checksum covers.
qsizetype afterChecksumLine(const QByteArray& bytes)
{
    return bytes.indexOf('\n', bytes.indexOf('\n') + 1) + 1;
}

// The bytes with the checksum made right again for what follows it: an edit that only the other
// checks can catch.
QByteArray resealed(const QByteArray& bytes)
{
    const qsizetype body = afterChecksumLine(bytes);
    const QByteArray sum = QCryptographicHash::hash(bytes.mid(body), QCryptographicHash::Sha256).toHex();
    return "tesk-model 2\nchecksum sha256 " + sum + '\n' + bytes.mid(body);
}

bool sameModel(const tesk::ModelFile& a, const tesk::ModelFile& b)
{
    return a.kind == b.kind && a.specification == b.specification && a.border == b.border && a.grid == b.grid
           && a.power == b.power && a.orientation == b.orientation && a.settings == b.settings
           && a.classes == b.classes && a.svm == b.svm && a.measure == b.measure && a.k == b.k
           && a.labels == b.labels && a.histograms == b.histograms;
}

// A format-1 fixture read and written in the current format, the orientation it leaves to the
// command line made explicit.
QByteArray current(const char* name, tesk::ModelFile& model)
{
    QString error;
    EXPECT_TRUE(tesk::readModelFile(fixture(name), model, error)) << name << ": " << error.toStdString();
    model.orientation = tesk::ModelFile::OrientationTurned;
    return tesk::writeModelFile(model);
}

TEST(ModelFile, FormatOneIsReadWithAWarningAndLeavesTheOrientationToTheCommandLine)
{
    for (const char* name : {"format1-svm.model", "format1-nearest.model"}) {
        SCOPED_TRACE(name);
        tesk::ModelFile model;
        QString error;
        ASSERT_TRUE(tesk::readModelFile(fixture(name), model, error)) << error.toStdString();
        EXPECT_EQ(model.format, 1);
        EXPECT_TRUE(tesk::formatWarning(model).contains(QLatin1String("format 1")));
        EXPECT_EQ(model.orientation, tesk::ModelFile::OrientationNotRecorded);
        EXPECT_TRUE(tesk::turnsPictures(model, std::nullopt));
        EXPECT_FALSE(tesk::turnsPictures(model, false));
        EXPECT_EQ(model.specification, QStringLiteral("Lx(2,8,-40,40)+Ly(2,8,-40,40)"));
        EXPECT_EQ(model.classes, QStringList({"checker", "hstripes", "noise", "vstripes"}));

        tesk::ModelFile again;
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
    unusual.orientation = tesk::ModelFile::OrientationStored;
    unusual.settings = {{"search", "C 2^3 gamma 2^-1: accuracy 0.950 (19 of 20)"}, {"seed", "7"}};
    unusual.classes = QStringList({"tab\there", "back\\slash", "line\nfeed", "caf\u00e9"});
    unusual.power = 0.1;
    const struct
    {
        const char* name;
        QByteArray bytes;
    } cases[] = {{"svm", svmBytes}, {"nearest", nearestBytes}, {"unusual header", tesk::writeModelFile(unusual)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tesk::ModelFile read;
        QString error;
        ASSERT_TRUE(tesk::readModelFile(c.bytes, read, error)) << error.toStdString();
        EXPECT_EQ(tesk::writeModelFile(read), c.bytes);
    }
    tesk::ModelFile read;
    QString error;
    ASSERT_TRUE(tesk::readModelFile(cases[2].bytes, read, error));
    EXPECT_TRUE(sameModel(read, unusual));
}

TEST(ModelFile, EveryByteChangedAfterTheFirstLineIsRefused)
{
    tesk::ModelFile svm, nearest;
    for (const QByteArray& good : {current("format1-svm.model", svm), current("format1-nearest.model", nearest)}) {
        const qsizetype body = afterChecksumLine(good);
        for (qsizetype i = good.indexOf('\n') + 1; i < good.size(); ++i) {
            QByteArray damaged = good;
            damaged[i] = char(damaged[i] ^ 0x01);
            tesk::ModelFile model;
            QString error;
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
    const auto edited = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return resealed(QByteArray::fromStdString(text.replace(at, from.size(), to)));
    };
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
        {"another solver", edited("solver libsvm", "solver liblinear"),
         "its solver 'liblinear' is not one this tesk applies (libsvm)"},
        {"the solver line of format 1", edited("solver libsvm", "libsvm"),
         "damaged: the solver (solver libsvm) is missing or wrong"},
        {"keys beyond the grid's cells", edited("grid 2", "grid 1"), "its LibSVM section is refused: support vector "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tesk::ModelFile model;
        QString error;
        EXPECT_EQ(tesk::readModelFile(c.bytes, model, error), !*c.error);
        const QString expected = QString::fromUtf8(c.error);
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
        EXPECT_EQ(tesk::checkSvmSection(c.text, 2, 10, found, error), !*c.error);
        EXPECT_EQ(error, QString::fromUtf8(c.error));
    }
}

} // namespace
