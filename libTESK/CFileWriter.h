// Writes a file whole or not at all.
//
//     if (CFileWriter::writeFile("out.ppm", bytes) != 0) { /* nothing usable was written */ }
//
// Part of the public interface, installed and supported like the other classes: the library's
// own writers (PNM pictures, MAT files) go through it, and a program built on the library can use
// it for its own output (the tesk tool writes `histogram --output` files with it).
//
// An absent or regular file is written through QSaveFile: an existing file is replaced only once
// every byte has been written, and a failed write leaves it exactly as it was. Any other target
// (a device such as /dev/null or /dev/full, a FIFO, a terminal) is written in place with a plain
// QFile, because renaming over it would destroy it. The safe path needs a directory where a new
// file can be created: a writable file in a directory that is not is refused with -1 rather than
// truncated in place.
#ifndef LIBTESK_CFILEWRITER_H
#define LIBTESK_CFILEWRITER_H

#include <QByteArray>
#include <QString>

class CFileWriter
{
public:
    // 0 on success, -1 when the file cannot be opened for writing, -2 when a write or the final
    // commit fails, or when memory runs out (nothing is written to aout).
    static int writeFile(const QString& fileName, const QByteArray& bytes);
};

#endif
