// A matrix as text on aout, and as a MAT file.
#include "CMatrix.h"

#include "CFileWriter.h"
#include "allocation.h"
#include "global.h"

#include <QtEndian>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Stores `value` as four little-endian bytes, whatever the host's byte order.
char* putInt32(char* dst, qint32 value)
{
    qToLittleEndian<qint32>(value, dst);
    return dst + 4;
}

char* putDouble(char* dst, double value)
{
    quint64 bits;
    std::memcpy(&bits, &value, sizeof bits);
    qToLittleEndian<quint64>(bits, dst);
    return dst + 8;
}

} // namespace

void CMatrix::print()
{
    // A stream over a string grows it, and Qt reports exhausted memory by throwing: the text then
    // ends where it stopped, and aout is still returned to its default format.
    try {
        for (int s = 0, e = 0; s < cols; s = e) {
            e = s + std::min(6, cols - s);
            aout << "Columns " << s << " to " << e - 1 << ":" << Qt::endl;
            aout << Qt::fixed;
            if (data) {
                for (int r = 0; r < rows; ++r) {
                    const double* row = data + static_cast<size_t>(r) * cols;
                    for (int c = s; c < e; ++c)
                        aout << row[c] << " ";
                    aout << Qt::endl;
                }
            }
            aout << Qt::endl << Qt::reset;
        }
    } catch (const std::bad_alloc&) {
        aout.reset();
    }
}

int CMatrix::saveToMatFile(QString fileName, QByteArray name)
{
    // The name's length field, which counts the terminating zero, is a signed 32-bit integer.
    if (name.size() >= static_cast<qsizetype>(INT32_MAX))
        return -2;
    const size_t count = (data && rows > 0 && cols > 0) ? static_cast<size_t>(rows) * static_cast<size_t>(cols) : 0;
    const size_t nameBytes = static_cast<size_t>(name.size()) + 1;
    const size_t elementBytes = 8 * count;   // below PTRDIFF_MAX: the block itself was allocated
    if (elementBytes > static_cast<size_t>(PTRDIFF_MAX) - 20 - nameBytes)
        return -2;
    const size_t size = 20 + nameBytes + elementBytes;

    // A plain block, wrapped without a copy: QByteArray itself would throw when memory runs out.
    char* block = static_cast<char*>(std::malloc(size));
    if (!block) {
        tesk_detail::reportOutOfMemory();
        return -2;
    }
    char* p = block;
    p = putInt32(p, 0);   // little-endian IEEE doubles, a full numeric matrix
    p = putInt32(p, rows);
    p = putInt32(p, cols);
    p = putInt32(p, 0);   // no imaginary part
    p = putInt32(p, static_cast<qint32>(nameBytes));
    if (!name.isEmpty())
        std::memcpy(p, name.constData(), static_cast<size_t>(name.size()));
    p += name.size();
    *p++ = '\0';
    // The elements column by column: the file's order is the transpose of the block's.
    for (int c = 0; count && c < cols; ++c)
        for (int r = 0; r < rows; ++r)
            p = putDouble(p, data[static_cast<size_t>(r) * cols + c]);

    const int result = CFileWriter::writeFile(
        fileName, QByteArray::fromRawData(block, static_cast<qsizetype>(size)));
    std::free(block);
    return result;
}
