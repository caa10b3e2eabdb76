// What the decoders say while a picture is read is collected for its reason, from Qt's handler
// and, when asked, from standard error, and both are as before once the collection ends.
#include "decoder_complaints.h"

#include <libTESK/CImage.h>

#include <gtest/gtest.h>

#include <QByteArray>
#include <QtGlobal>

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace {

QStringList seenByTheProgram;

void programHandler(QtMsgType, const QMessageLogContext&, const QString& message)
{
    seenByTheProgram << message;
}

// Standard error sent to a scratch file of the test's for its life, so what reaches it can be read.
class StandardErrorFile
{
public:
    StandardErrorFile()
    {
        file = tmpfile();
        fflush(stderr);
        original = dup(STDERR_FILENO);
        dup2(fileno(file), STDERR_FILENO);
    }
    ~StandardErrorFile()
    {
        fflush(stderr);
        dup2(original, STDERR_FILENO);
        close(original);
        fclose(file);
    }
    QByteArray text()
    {
        fflush(stderr);
        QByteArray bytes(4096, '\0');
        const ssize_t got = pread(fileno(file), bytes.data(), size_t(bytes.size()), 0);
        return bytes.left(got > 0 ? got : 0);
    }

private:
    FILE* file = nullptr;
    int original = -1;
};

TEST(DecoderComplaints, QtMessagesAreCollectedOneALineAndTheHandlerPutBack)
{
    seenByTheProgram.clear();
    const QtMessageHandler before = qInstallMessageHandler(programHandler);
    QStringList collected;
    {
        tesk::DecoderComplaints complaints(tesk::DecoderComplaints::QtOnly);
        qWarning("libpng warning: iCCP: known incorrect sRGB profile");
        qWarning("  two lines\nin one message  ");
        qWarning("   ");
        collected = complaints.finish();
        EXPECT_TRUE(complaints.finish().isEmpty());
    }
    qWarning("after");
    qInstallMessageHandler(before);
    EXPECT_EQ(collected, QStringList({QStringLiteral("libpng warning: iCCP: known incorrect sRGB profile"),
                                      QStringLiteral("two lines"), QStringLiteral("in one message")}));
    EXPECT_EQ(seenByTheProgram, QStringList({QStringLiteral("after")}));
}

TEST(DecoderComplaints, AFloodOfMessagesIsBounded)
{
    tesk::DecoderComplaints complaints(tesk::DecoderComplaints::QtOnly);
    for (int i = 0; i < 1000; ++i)
        qWarning("corrupt JPEG data: %d extraneous bytes", i);
    EXPECT_EQ(complaints.finish().size(), 100);
}

TEST(DecoderComplaints, StandardErrorIsCollectedOnlyWhenAsked)
{
    StandardErrorFile standardError;
    QStringList collected;
    {
        tesk::DecoderComplaints complaints(tesk::DecoderComplaints::QtAndStandardError);
        fprintf(stderr, "libpng error: Read Error\n");
        collected = complaints.finish();
    }
    fprintf(stderr, "after the capture\n");
    {
        tesk::DecoderComplaints complaints(tesk::DecoderComplaints::QtOnly);
        fprintf(stderr, "left alone\n");
        EXPECT_TRUE(complaints.finish().isEmpty());
    }
    EXPECT_EQ(collected, QStringList({QStringLiteral("libpng error: Read Error")}));
    EXPECT_EQ(standardError.text(), QByteArray("after the capture\nleft alone\n"));
}

// Only the decoders that write to standard error have it redirected, around their own run: what
// they wrote comes after Qt's messages, however many those were, as when all of standard error
// was collected.
TEST(DecoderComplaints, StandardErrorOfTheDecodersIsCollectedAroundThemOnly)
{
    StandardErrorFile standardError;
    EXPECT_FALSE(tesk::decodersStandardErrorWanted());
    QStringList collected;
    {
        tesk::DecoderComplaints complaints(tesk::DecoderComplaints::QtAndDecodersStandardError);
        EXPECT_TRUE(tesk::decodersStandardErrorWanted());
        fprintf(stderr, "not a decoder's\n");
        {
            const tesk::StandardErrorCollection decoder;
            fprintf(stderr, "libpng error: Read Error\n");
        }
        for (int i = 0; i < 150; ++i)
            qWarning("warning %d", i);
        collected = complaints.finish();
        EXPECT_FALSE(tesk::decodersStandardErrorWanted());
    }
    ASSERT_EQ(collected.size(), 101);
    EXPECT_EQ(collected[99], QStringLiteral("warning 99"));
    EXPECT_EQ(collected[100], QStringLiteral("libpng error: Read Error"));
    EXPECT_EQ(standardError.text(), QByteArray("not a decoder's\n"));
}

TEST(DecoderComplaints, AFailedPictureNamesThemInBrackets)
{
    CImage image;
    QString reason;
    tesk::PictureReading reading;
    EXPECT_FALSE(tesk::loadPictureWithComplaints(QStringLiteral("/no/such/folder/a.png"), reading, image, reason,
                                                 tesk::DecoderComplaints::QtOnly));
    EXPECT_FALSE(reason.isEmpty());
    EXPECT_FALSE(reason.contains(QLatin1Char('(')));   // nothing was said
}

} // namespace
