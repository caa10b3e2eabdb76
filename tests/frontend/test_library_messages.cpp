// The library's lines as the front ends read them: which report a refusal, and the refusal in
// the front ends' words.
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
    EXPECT_TRUE(tesk::isErrorLine(QStringLiteral("x ERROR: y")));
    EXPECT_FALSE(tesk::isErrorLine(QStringLiteral("ERROR:y")));
}

TEST(LibraryMessages, EveryRefusalOfALineCountsAndMemoryIsTold)
{
    const struct
    {
        const char* name;
        QStringList lines;
        QStringList reasons;
        bool outOfMemory;
    } cases[] = {
        {"no error line", {QStringLiteral("3 ms")}, {}, false},
        // The type message ends no line: the next one follows it on the same line.
        {"two on one line",
         {QStringLiteral("ERROR: Image type not supported!ERROR: Out of memory.")},
         {QStringLiteral("image type not supported"), QStringLiteral("out of memory")},
         true},
        {"refusals on lines of their own",
         {QStringLiteral("ERROR: Too many bins."), QStringLiteral("note"), QStringLiteral("ERROR: TIFF seen!")},
         {QStringLiteral("too many bins"), QStringLiteral("TIFF seen")},
         false},
    };
    for (const auto& c : cases) {
        const tesk::LibraryErrors errors = tesk::libraryErrors(c.lines);
        EXPECT_EQ(errors.reasons, c.reasons) << c.name;
        EXPECT_EQ(errors.outOfMemory, c.outOfMemory) << c.name;
    }
}

TEST(LibraryMessages, MemoryReasonsOfTheReaderAndTheLibrary)
{
    EXPECT_TRUE(tesk::isMemoryReason(QStringLiteral("a.png: no memory for 40000x40000 pixels")));
    EXPECT_TRUE(tesk::isMemoryReason(QStringLiteral("ERROR: Out of memory.")));
    EXPECT_FALSE(tesk::isMemoryReason(QStringLiteral("out of memory")));   // already in the tool's words
    EXPECT_FALSE(tesk::isMemoryReason(QStringLiteral("a.png: truncated")));
}

} // namespace
