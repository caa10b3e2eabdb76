// Pictures of a folder kept open are opened relative to it and read without a stat: what the
// listing said of each entry must not stand in for what the file holds when it is read.
#include "pictures.h"

#include <libTESK/CImage.h>

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

// A binary PGM of `width` x `height` whose pixel i is i % 251.
QByteArray pgm(int width, int height)
{
    QByteArray bytes = QStringLiteral("P5\n%1 %2\n255\n").arg(width).arg(height).toLatin1();
    for (int i = 0; i < width * height; ++i)
        bytes += char(i % 251);
    return bytes;
}

void write(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// The picture's reason, or "read W x H, last pixel P".
QString outcome(const QString& path)
{
    CImage image;
    QString reason;
    if (!tesk::loadPicture(path, tesk::PictureReading(), image, reason))
        return reason;
    const auto* pixels = static_cast<const unsigned char*>(image.data);
    return QStringLiteral("read %1 x %2, last pixel %3")
        .arg(image.width)
        .arg(image.height)
        .arg(pixels[image.width * image.height - 1]);
}

// One test, as keeping folders open cannot be undone in a process.
TEST(KeptFolders, PicturesAreReadFromTheFolderListedAndAsTheyAreNow)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString folder = root.filePath(QStringLiteral("listed"));
    const QString moved = root.filePath(QStringLiteral("moved"));
    ASSERT_TRUE(QDir().mkpath(folder));
    write(folder + QStringLiteral("/a.pgm"), pgm(3, 2));

    // Not kept: the path is looked up again, and the folder is gone from it.
    tesk::FolderListing listing = tesk::listFolder(folder);
    ASSERT_EQ(listing.pictures.size(), 1);
    ASSERT_EQ(std::rename(folder.toLocal8Bit().constData(), moved.toLocal8Bit().constData()), 0);
    EXPECT_EQ(outcome(listing.pictures[0]), QStringLiteral("no such file"));
    ASSERT_EQ(std::rename(moved.toLocal8Bit().constData(), folder.toLocal8Bit().constData()), 0);

    tesk::keepListedFoldersOpen();
    struct Case
    {
        const char* name;
        QByteArray listed;    // what the file holds when listed
        QByteArray read;      // and when read; empty: made a folder
        const char* expected;
    };
    const Case cases[] = {
        {"small.pgm", pgm(3, 2), pgm(3, 2), "read 3 x 2, last pixel 5"},
        // Past the first read, which must not be taken for the whole file.
        {"large.pgm", pgm(300, 300), pgm(300, 300), "read 300 x 300, last pixel 141"},
        {"grown.pgm", pgm(3, 2), pgm(400, 400), "read 400 x 400, last pixel 112"},
        {"emptied.pgm", pgm(3, 2), QByteArray("-"), "empty file"},
        {"folder.pgm", pgm(3, 2), QByteArray(), "is a folder"},
        // Beyond what is read whole: read as it arrives.
        {"huge.pgm", pgm(3, 2), pgm(1100, 1000), "read 1100 x 1000, last pixel 117"},
    };
    for (const Case& c : cases)
        write(folder + QLatin1Char('/') + QLatin1String(c.name), c.listed);
    listing = tesk::listFolder(folder);
    ASSERT_EQ(listing.pictures.size(), qsizetype(std::size(cases)) + 1);
    for (const Case& c : cases) {
        const QString path = folder + QLatin1Char('/') + QLatin1String(c.name);
        ASSERT_TRUE(QFile::remove(path));
        if (c.read.isEmpty())
            ASSERT_TRUE(QDir().mkdir(path));
        else
            write(path, c.read == "-" ? QByteArray() : c.read);
    }
    // Listed in a kept folder: opened relative to it, wherever it went.
    ASSERT_EQ(std::rename(folder.toLocal8Bit().constData(), moved.toLocal8Bit().constData()), 0);
    for (const Case& c : cases)
        EXPECT_EQ(outcome(folder + QLatin1Char('/') + QLatin1String(c.name)).toStdString(), c.expected) << c.name;
    // The listing's own paths are known without a look-up: each is still its own file, in the
    // listing's order, backwards and skipping about (the next look-up starts after the last).
    QStringList order = listing.pictures;
    std::reverse(order.begin(), order.end());
    order << listing.pictures;
    for (qsizetype i = 0; i < listing.pictures.size(); i += 2)
        order << listing.pictures[i] << listing.pictures[i];
    for (const QString& path : order) {
        const QString name = QFileInfo(path).fileName();
        const auto listed = std::find_if(std::begin(cases), std::end(cases),
                                         [&](const Case& c) { return name == QLatin1String(c.name); });
        const std::string expected = listed == std::end(cases) ? "read 3 x 2, last pixel 5" : listed->expected;
        EXPECT_EQ(outcome(path).toStdString(), expected) << name.toStdString();
    }
    // Sizes are looked at where the pictures are opened, as they are now.
    ASSERT_TRUE(listing.pictures[2].endsWith(QLatin1String("/folder.pgm")));
    EXPECT_EQ(tesk::regularFileSize(listing.pictures.last()), pgm(3, 2).size());   // small.pgm
    EXPECT_EQ(tesk::regularFileSize(listing.pictures[1]), 0);                      // emptied.pgm
    EXPECT_EQ(tesk::regularFileSize(listing.pictures[2]), -1);
    EXPECT_EQ(tesk::regularFileSize(folder + QStringLiteral("/grown.pgm")), pgm(400, 400).size());
    EXPECT_EQ(tesk::regularFileSize(root.filePath(QStringLiteral("moved/large.pgm"))), pgm(300, 300).size());
    EXPECT_EQ(tesk::regularFileSize(root.filePath(QStringLiteral("listed/../moved/small.pgm"))), -1);
    // A path the listing did not give is looked up as it is.
    EXPECT_EQ(outcome(root.filePath(QStringLiteral("moved/small.pgm"))), QStringLiteral("read 3 x 2, last pixel 5"));
    EXPECT_EQ(outcome(root.filePath(QStringLiteral("listed/../moved/small.pgm"))), QStringLiteral("no such file"));
}

} // namespace
