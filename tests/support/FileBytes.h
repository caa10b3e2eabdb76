// Files as bytes for the tests of the writers: reading a file whole, writing one without the
// library, a recognisable byte pattern, and whether a path is a character device.
//
//     writePlain(path, pattern(100));
//     EXPECT_EQ(CFileWriter::writeFile(path, pattern(7)), 0);
//     EXPECT_EQ(readAll(path), pattern(7));
#ifndef TESK_TESTS_FILEBYTES_H
#define TESK_TESTS_FILEBYTES_H

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QString>

#include <sys/stat.h>

// The whole file, or "<unreadable>".
inline QByteArray readAll(const QString& fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return file.readAll();
}

inline void writePlain(const QString& fileName, const QByteArray& bytes)
{
    QFile file(fileName);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// `size` bytes that differ from their neighbours and repeat only every 256.
inline QByteArray pattern(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + 3) & 0xff);
    return bytes;
}

inline bool isCharDevice(const char* path)
{
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISCHR(st.st_mode);
}

#endif
