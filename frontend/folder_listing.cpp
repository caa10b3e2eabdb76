#include "folder_listing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tesk {

namespace {

constexpr char32_t replacement = 0xfffd;

bool isEscapedByte(char32_t c)
{
    return c >= 0xdc80 && c <= 0xdcff;
}

// The length of the valid UTF-8 sequence at `at` and its code point; 0 when none starts there.
int validSequence(const unsigned char* at, qsizetype left, char32_t& code)
{
    const unsigned char lead = at[0];
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    int length;
    char32_t minimum;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        minimum = 0x80;
        code = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        minimum = 0x800;
        code = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        minimum = 0x10000;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (left < length)
        return 0;
    for (int i = 1; i < length; ++i) {
        if ((at[i] & 0xc0) != 0x80)
            return 0;
        code = (code << 6) | (at[i] & 0x3f);
    }
    if (code < minimum || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return 0;
    return length;
}

void appendUtf8(QByteArray& bytes, char32_t code)
{
    if (code < 0x80) {
        bytes += char(code);
    } else if (code < 0x800) {
        bytes += char(0xc0 | (code >> 6));
        bytes += char(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        bytes += char(0xe0 | (code >> 12));
        bytes += char(0x80 | ((code >> 6) & 0x3f));
        bytes += char(0x80 | (code & 0x3f));
    } else {
        bytes += char(0xf0 | (code >> 18));
        bytes += char(0x80 | ((code >> 12) & 0x3f));
        bytes += char(0x80 | ((code >> 6) & 0x3f));
        bytes += char(0x80 | (code & 0x3f));
    }
}

// The code points of a name, surrogate pairs joined and lone surrogates kept as they are.
template<typename Visit>
void forEachCode(const QString& name, Visit visit)
{
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name[i];
        if (c.isHighSurrogate() && i + 1 < name.size() && name[i + 1].isLowSurrogate()) {
            visit(QChar::surrogateToUcs4(c, name[i + 1]));
            ++i;
        } else {
            visit(char32_t(c.unicode()));
        }
    }
}

void appendHexByte(QString& text, unsigned byte)
{
    text += QLatin1String("\\x") + QString::number(byte, 16).toUpper().rightJustified(2, QLatin1Char('0'));
}

// Writes a control character as the \xHH of each of its UTF-8 bytes, true; false for others.
bool appendControl(QString& text, char32_t code)
{
    if (code >= 0x20 && (code < 0x7f || code > 0x9f))
        return false;
    QByteArray bytes;
    appendUtf8(bytes, code);
    for (const char byte : bytes)
        appendHexByte(text, static_cast<unsigned char>(byte));
    return true;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

QString nameFromBytes(const QByteArray& bytes)
{
    // Most names are ASCII, each byte its own code point: the listing of a large folder makes
    // every name, and a picture's path is turned back into bytes for each open.
    if (std::all_of(bytes.cbegin(), bytes.cend(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return QString::fromLatin1(bytes);
    QString name;
    name.reserve(bytes.size());
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
    for (qsizetype i = 0; i < bytes.size();) {
        char32_t code = 0;
        const int length = validSequence(data + i, bytes.size() - i, code);
        if (length == 0) {
            name += QChar(char16_t(0xdc00 + data[i]));
            ++i;
            continue;
        }
        if (code < 0x10000) {
            name += QChar(char16_t(code));
        } else {
            name += QChar(QChar::highSurrogate(code));
            name += QChar(QChar::lowSurrogate(code));
        }
        i += length;
    }
    return name;
}

QByteArray bytesOfName(const QString& name)
{
    if (std::all_of(name.cbegin(), name.cend(), [](QChar c) { return c.unicode() < 0x80; }))
        return name.toLatin1();
    QByteArray bytes;
    bytes.reserve(name.size());
    forEachCode(name, [&](char32_t code) {
        if (isEscapedByte(code))
            bytes += char(code - 0xdc00);
        else if (code >= 0xd800 && code <= 0xdfff)
            appendUtf8(bytes, replacement);
        else
            appendUtf8(bytes, code);
    });
    return bytes;
}

QString escapedName(const QString& name)
{
    // Most names are printable ASCII without a backslash, and stay as they are: a class line
    // escapes every class name again.
    const auto plain = [](QChar c) { return c.unicode() >= 0x20 && c.unicode() < 0x7f && c != u'\\'; };
    if (std::all_of(name.cbegin(), name.cend(), plain))
        return name;
    QString text;
    text.reserve(name.size());
    forEachCode(name, [&](char32_t code) {
        if (code == U'\\')
            text += QLatin1String("\\\\");
        else if (code == U'\t')
            text += QLatin1String("\\t");
        else if (code == U'\n')
            text += QLatin1String("\\n");
        else if (isEscapedByte(code))
            appendHexByte(text, unsigned(code - 0xdc00));
        else if (!appendControl(text, code))
            text += QString::fromUcs4(&code, 1);
    });
    return text;
}

bool unescapedName(const QByteArray& text, QString& name)
{
    QByteArray bytes;
    bytes.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            bytes += text[i];
            continue;
        }
        if (++i == text.size())
            return false;
        const char c = text[i];
        if (c == '\\') {
            bytes += '\\';
        } else if (c == 't') {
            bytes += '\t';
        } else if (c == 'n') {
            bytes += '\n';
        } else if (c == 'x' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
            bytes += char(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
            i += 2;
        } else {
            return false;
        }
    }
    name = nameFromBytes(bytes);
    return true;
}

QString shownName(const QString& name)
{
    QString text;
    text.reserve(name.size());
    forEachCode(name, [&](char32_t code) {
        if (isEscapedByte(code))
            appendHexByte(text, unsigned(code - 0xdc00));
        else if (code == U'\t' || code == U'\n' || !appendControl(text, code))
            text += QString::fromUcs4(&code, 1);
    });
    return text;
}

ListedFolder::ListedFolder(const QByteArray& path)
{
    fd = ::open(path.isEmpty() ? "." : path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        errorNumber = errno;
        return;
    }
    // The stream owns the descriptor it reads, so it reads a copy and this one stays open.
    const int copy = ::dup(fd);
    DIR* dir = copy < 0 ? nullptr : ::fdopendir(copy);
    if (!dir) {
        errorNumber = errno;
        if (copy >= 0)
            ::close(copy);
        return;
    }
    // The names are gathered in one block first and made into entries once sorted, so that the
    // entries are made in the order they are then walked, their names side by side in memory.
    struct Raw
    {
        quint64 key;   // the first eight bytes, see below
        qsizetype at;  // in `names`
        qsizetype size;
        ListedEntry::Kind kind;
    };
    QByteArray names;
    std::vector<Raw> raw;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            errorNumber = errno;
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        ListedEntry::Kind kind = ListedEntry::Special;
        switch (entry->d_type) {
        case DT_REG:
            kind = ListedEntry::File;
            break;
        case DT_DIR:
            kind = ListedEntry::Folder;
            break;
        case DT_LNK:
        case DT_UNKNOWN: {
            // Only links, and file systems that do not tell types in their listing, cost a look-up.
            struct stat info{};
            if (::fstatat(fd, entry->d_name, &info, 0) == 0)
                kind = S_ISREG(info.st_mode)   ? ListedEntry::File
                       : S_ISDIR(info.st_mode) ? ListedEntry::Folder
                                               : ListedEntry::Special;
            else if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
                kind = ListedEntry::DanglingLink;
            else
                kind = ListedEntry::Special;
            break;
        }
        default:
            kind = ListedEntry::Special;
        }
        const qsizetype size = qsizetype(std::strlen(entry->d_name));
        // Sorted by the first eight bytes of each name as one number, the names themselves
        // compared only when those are the same, which for most folders is never. A name holds
        // no zero byte, so a shorter name, padded with zeros, comes before the longer ones it
        // begins.
        quint64 key = 0;
        for (qsizetype b = 0; b < 8; ++b)
            key = key << 8 | (b < size ? quint64(uchar(entry->d_name[b])) : 0);
        raw.push_back({key, names.size(), size, kind});
        names.append(entry->d_name, size);
    }
    ::closedir(dir);
    if (errorNumber != 0)
        return;
    const auto nameOf = [&](const Raw& r) { return QByteArrayView(names.constData() + r.at, r.size); };
    std::sort(raw.begin(), raw.end(), [&](const Raw& a, const Raw& b) {
        return a.key != b.key ? a.key < b.key : nameOf(a) < nameOf(b);
    });
    listed.reserve(qsizetype(raw.size()));
    for (const Raw& r : raw)
        listed.append({QByteArray(names.constData() + r.at, r.size), r.kind});
}

ListedFolder::~ListedFolder()
{
    if (fd >= 0)
        ::close(fd);
}

QString listingError(int error)
{
    if (error == ENOENT)
        return QStringLiteral("no such folder");
    if (error == ENOTDIR)
        return QStringLiteral("not a folder");
    QString reason = QString::fromLocal8Bit(std::strerror(error));
    if (!reason.isEmpty())
        reason[0] = reason[0].toLower();
    return QStringLiteral("cannot be read: %1").arg(reason);
}

} // namespace tesk
