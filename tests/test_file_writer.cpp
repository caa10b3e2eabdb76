// Writing a file whole or not at all, and what is left when the write fails.
#include <libTESK/CFileWriter.h>

#include "ChildProcess.h"
#include "FileBytes.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Calls CFileWriter::writeFile on real files and checks both its return code and what is left on
// disk: 0 for a written file, -1 when the destination cannot be opened, -2 when the write itself
// fails. Tests on the fixture work in their own temporary directory, write through writeFile, then
// read the bytes back and often list the directory to catch stray files. Device tests use nodes
// under /dev, where the check is that the node survives.
class FileWriterTest : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    QString path(const QString& name) const { return dir.filePath(name); }
    // Hidden is included so that a leftover temporary file with a leading dot would show up too.
    QStringList entries() const
    {
        return QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }
};

TEST_F(FileWriterTest, CreatesAMissingFileWithExactlyTheBytes)
{
    ASSERT_TRUE(dir.isValid());
    const QByteArray bytes = pattern(1000);
    EXPECT_EQ(CFileWriter::writeFile(path("new.bin"), bytes), 0);
    EXPECT_EQ(readAll(path("new.bin")), bytes);
    EXPECT_EQ(entries(), QStringList{"new.bin"});

    EXPECT_EQ(CFileWriter::writeFile(path("empty.bin"), QByteArray()), 0);
    EXPECT_TRUE(QFileInfo(path("empty.bin")).isFile());
    EXPECT_EQ(QFileInfo(path("empty.bin")).size(), 0);
}

TEST_F(FileWriterTest, ReplacesAnExistingFileWholeAndKeepsItsPermissions)
{
    writePlain(path("old.bin"), pattern(5000));
    // The mode is set explicitly because the one given at creation depends on the umask. Under the
    // common umask 022 a newly made file would get 0644, so a replacement that forgot to copy the
    // mode shows up.
    ASSERT_EQ(::chmod(QFile::encodeName(path("old.bin")).constData(), 0640), 0);
    const QByteArray bytes("short");
    EXPECT_EQ(CFileWriter::writeFile(path("old.bin"), bytes), 0);
    EXPECT_EQ(readAll(path("old.bin")), bytes);
    EXPECT_EQ(entries(), QStringList{"old.bin"});   // no temporary file left behind
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(path("old.bin")).constData(), &st), 0);
    // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(FileWriterTest, ThroughASymbolicLinkReplacesTheTargetAndKeepsTheLink)
{
    writePlain(path("target.bin"), pattern(300));
    ASSERT_TRUE(QFile::link(path("target.bin"), path("link.bin")));
    const QByteArray bytes = pattern(17);
    EXPECT_EQ(CFileWriter::writeFile(path("link.bin"), bytes), 0);
    // QFileInfo judges the link itself here. Renaming a new file over the link would leave a
    // regular file in its place.
    EXPECT_TRUE(QFileInfo(path("link.bin")).isSymLink());
    EXPECT_EQ(readAll(path("target.bin")), bytes);
}

TEST_F(FileWriterTest, AFileThatCannotBeOpenedGivesMinusOneAndCreatesNothing)
{
    EXPECT_EQ(CFileWriter::writeFile(path("missing/dir/file.bin"), pattern(10)), -1);
    EXPECT_FALSE(QFileInfo::exists(path("missing")));

    ASSERT_TRUE(QDir(dir.path()).mkdir("sub"));
    EXPECT_EQ(CFileWriter::writeFile(path("sub"), pattern(10)), -1);
    EXPECT_TRUE(QFileInfo(path("sub")).isDir());

    EXPECT_EQ(CFileWriter::writeFile(QString(), pattern(10)), -1);
}

TEST_F(FileWriterTest, AFailedWriteGivesMinusTwoAndLeavesTheOldFileIntact)
{
    const QByteArray old = pattern(100);
    writePlain(path("keep.bin"), old);
    const QString target = path("keep.bin");
    // 64 * 1024 = 65536 bytes cannot fit under a limit of 4096, so the write breaks off after the
    // destination was found usable: -2, not -1.
    const int result = inChildWithFileSizeLimit(4096, [&] {
        return CFileWriter::writeFile(target, pattern(64 * 1024));
    });
    EXPECT_EQ(result, -2);
    EXPECT_EQ(readAll(target), old);
    EXPECT_EQ(entries(), QStringList{"keep.bin"});
}

TEST_F(FileWriterTest, NoMemoryGivesMinusTwoAndLeavesTheOldFileIntact)
{
#ifdef TESK_NO_ADDRESS_SPACE_LIMIT
    GTEST_SKIP() << "the sanitizer runtime needs an unlimited address space";
#else
    const QByteArray old = pattern(100);
    writePlain(path("keep.bin"), old);
    const QString target = path("keep.bin");
    const QByteArray bytes = pattern(1000);
    // An exit status cannot be negative, so the child negates the code and -2 arrives as 2. The
    // path and the bytes are prepared before memory runs out, which leaves writeFile as the one to
    // meet the shortage.
    const int status = exitStatusInChild([&] {
        exhaustMemory();
        ::_exit(-CFileWriter::writeFile(target, bytes));
    });
    EXPECT_EQ(status, 2);
    EXPECT_EQ(readAll(target), old);
    EXPECT_EQ(entries(), QStringList{"keep.bin"});
#endif
}

TEST(FileWriterDevice, AFullDeviceGivesMinusTwoAndStaysADevice)
{
    if (!isCharDevice("/dev/full"))
        GTEST_SKIP() << "/dev/full is not available";
    // /dev/full opens normally and refuses the data with "no space left", hence -2 rather than -1.
    EXPECT_EQ(CFileWriter::writeFile("/dev/full", pattern(70)), -2);
    EXPECT_TRUE(isCharDevice("/dev/full"));
}

TEST(FileWriterDevice, TheNullDeviceIsWrittenInPlace)
{
    if (!isCharDevice("/dev/null"))
        GTEST_SKIP() << "/dev/null is not available";
    EXPECT_EQ(CFileWriter::writeFile("/dev/null", pattern(70)), 0);
    EXPECT_TRUE(isCharDevice("/dev/null"));
}

TEST_F(FileWriterTest, AFifoIsWrittenThroughAndStaysAFifo)
{
    const QByteArray fifo = QFile::encodeName(path("pipe"));
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
    // A reader that is already open lets the writer open the FIFO without blocking.
    const int reader = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // 70 bytes fit in the pipe's buffer, so writeFile can finish before this same thread starts to
    // read.
    const QByteArray bytes = pattern(70);
    EXPECT_EQ(CFileWriter::writeFile(path("pipe"), bytes), 0);
    // The buffer is larger than the 70 bytes sent, so surplus bytes would raise the count that
    // read returns.
    QByteArray received(200, '\0');
    const ssize_t got = ::read(reader, received.data(), received.size());
    ::close(reader);
    ASSERT_EQ(got, bytes.size());
    received.truncate(got);
    EXPECT_EQ(received, bytes);
    struct stat st;
    ASSERT_EQ(::stat(fifo.constData(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

} // namespace
