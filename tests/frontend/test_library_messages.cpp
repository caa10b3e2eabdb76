// What the front ends make of a library call: refused or not by its status, whatever its lines
// say, and the lines shown in the front ends' words.
#include "library_messages.h"

#include <gtest/gtest.h>

namespace {

TEST(LibraryMessages, ReasonsInTheFrontEndsWords)
{
    const struct
    {
        const char* name;
        const char* line;
        const char* reason;
    } cases[] = {
        {"full stop and capital dropped", "ERROR: Out of memory.", "out of memory"},
        {"exclamation mark dropped", "ERROR: Incorrect size of the output matrix!", "incorrect size of the output matrix"},
        {"a word in capitals kept", "ERROR: JPEG data corrupt.", "JPEG data corrupt"},
        {"a capital and a small letter make a small one", "ERROR: NaN seen.", "naN seen"},
        {"text before the prefix dropped", "Lx: ERROR: Filter not found .", "filter not found"},
        {"a line without the prefix kept", "Not an error", "not an error"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tesk::libraryReason(QString::fromUtf8(c.line)), QString::fromUtf8(c.reason)) << c.name;
}

TEST(LibraryMessages, ErrorLinesAreSplitFromTheOthers)
{
    QStringList others = {QStringLiteral("kept before")};
    const QStringList reasons = tesk::libraryReasons(
        {QStringLiteral("timer: 3 ms"), QStringLiteral("ERROR: Out of memory."), QStringLiteral("ERROR: Bad size!")},
        others);
    EXPECT_EQ(reasons, QStringList({QStringLiteral("out of memory"), QStringLiteral("bad size")}));
    EXPECT_EQ(others, QStringList({QStringLiteral("kept before"), QStringLiteral("timer: 3 ms")}));
    EXPECT_EQ(tesk::shownLibraryLine(QStringLiteral("x ERROR: y")), QStringLiteral("y"));
    EXPECT_EQ(tesk::shownLibraryLine(QStringLiteral("ERROR:y")), QStringLiteral("ERROR:y"));
}

TEST(LibraryMessages, EveryRefusalOfALineIsWordedForThePackage)
{
    const struct
    {
        const char* name;
        QStringList lines;
        QStringList reasons;
    } cases[] = {
        {"no error line", {QStringLiteral("3 ms")}, {}},
        // The type message ends no line: the next one follows it on the same line.
        {"two on one line",
         {QStringLiteral("ERROR: Image type not supported!ERROR: Out of memory.")},
         {QStringLiteral("image type not supported"), QStringLiteral("out of memory")}},
        {"refusals on lines of their own",
         {QStringLiteral("ERROR: Too many bins."), QStringLiteral("note"), QStringLiteral("ERROR: TIFF seen!")},
         {QStringLiteral("too many bins"), QStringLiteral("TIFF seen")}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tesk::libraryRefusals(c.lines), c.reasons) << c.name;
}

TEST(LibraryMessages, ALineIsShownInTheFrontEndsWordsOnlyWhenItIsARefusal)
{
    EXPECT_EQ(tesk::shownLibraryLine(QStringLiteral("ERROR: Image type not supported!")),
              QStringLiteral("image type not supported"));
    EXPECT_EQ(tesk::shownLibraryLine(QStringLiteral("Timer: 3 ms.")), QStringLiteral("Timer: 3 ms."));
}

// Whether a call was refused, and whether for memory, is its status's: the same lines give no
// reason with SC_OK, and a refusal that wrote no line is still one.
TEST(LibraryMessages, TheStatusDecidesAndTheLinesOnlyWordTheReason)
{
    const auto statusOf = [](StatusCode code, const char* message) {
        CStatus status;
        status.code = code;
        status.message = QString::fromUtf8(message);
        return status;
    };
    const QStringList twoReasons = {QStringLiteral("image type not supported"), QStringLiteral("out of memory")};
    const struct
    {
        const char* name;
        CStatus status;
        QStringList reasons;
        const char* reason;
    } cases[] = {
        {"done, whatever the lines say", statusOf(SC_OK, ""), twoReasons, ""},
        {"refused: the lines' words, joined", statusOf(SC_OUT_OF_MEMORY, "Out of memory!"), twoReasons,
         "image type not supported; out of memory"},
        {"refused without a line: the status's message as it is",
         statusOf(SC_BAD_SPECIFICATION, "unknown descriptor 'Lz' in the specification 'Lz(2,16)'"), {},
         "unknown descriptor 'Lz' in the specification 'Lz(2,16)'"},
        {"refused, reworded line", statusOf(SC_TOO_MANY_BINS, "Bins galore!"), {QStringLiteral("bins galore")},
         "bins galore"},
    };
    for (const auto& c : cases) {
        const QString reason = tesk::refusalReason(c.status, c.reasons);
        EXPECT_EQ(reason, QString::fromUtf8(c.reason)) << c.name;
        EXPECT_EQ(reason.isEmpty(), c.status.isOk()) << c.name;
    }
}

TEST(LibraryMessages, MemoryReasonsOfTheReader)
{
    const struct
    {
        const char* name;
        const char* reason;
        bool memory;
    } cases[] = {
        {"pixels", "too large: no memory for its pixels", true},
        {"file's bytes", "too large: no memory for the file's bytes", true},
        {"complaints follow", "too large: no memory for its pixels (libpng error: Read Error)", true},
        // The library's exhausted memory is its status's SC_OUT_OF_MEMORY, not a word in a reason.
        {"library's words", "ERROR: Out of memory.", false},
        {"tool's words", "out of memory", false},
        {"truncated", "truncated: fewer pixel bytes than the header announces", false},
        // A decoder's complaint may name the file, and a file may be named anything.
        {"complaint naming the file", "damaged: bad header (cannot read 'no memory.png')", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tesk::isMemoryReason(QString::fromUtf8(c.reason)), c.memory) << c.name;
}

} // namespace
