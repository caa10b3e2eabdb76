// A folder's entries come sorted by the bytes of their names, whatever their first bytes share.
#include "folder_listing.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

TEST(ListedFolder, EntriesAreInTheOrderOfTheBytesOfTheirNames)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    // Names that differ only past their eighth byte, names that begin others (of eight bytes and
    // of fewer), and bytes above 0x7f, which sort after every ASCII byte.
    std::vector<QByteArray> names = {
        "image_0010.pgm", "image_0002.pgm", "image_00", "image_0", "image_00.pgm", "image_000",
        "imagf",          "a",              "B",        "ab",      "\xc3\xa9t\xc3\xa9.pgm",
        "caf\xe9.pgm",    "caf\xe9",        "\xff",     "\x7f" "x", "zzzzzzzzz", "zzzzzzzz",
    };
    const QByteArray folder = QFile::encodeName(root.path());
    for (const QByteArray& name : names) {
        const int fd = ::open((folder + '/' + name).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << name.constData();
        ::close(fd);
    }
    const tesk::ListedFolder listed(folder);
    ASSERT_EQ(listed.error(), 0);
    std::vector<QByteArray> got;
    for (const tesk::ListedEntry& entry : listed.entries())
        got.push_back(entry.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(got, names);
    // QTemporaryDir cannot remove names that are not UTF-8.
    for (const QByteArray& name : names)
        ::unlink((folder + '/' + name).constData());
}

} // namespace
