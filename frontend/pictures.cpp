#include "pictures.h"

#include "decoder_complaints.h"
#include "folder_listing.h"
#include "picture_codecs.h"

#include <libTESK/CImage.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tesk {

namespace {

const char pngMagic[] = "\x89PNG\r\n\x1a\n";
const char jpegMagic[] = "\xff\xd8\xff";

// The kinds a folder may hold that are recognised but not read, by ending.
struct UnreadKind
{
    const char* suffix;
    const char* name;
};

const UnreadKind unreadKinds[] = {
    {"avif", "AVIF"}, {"bmp", "BMP"},   {"gif", "GIF"},  {"heic", "HEIF"},        {"heif", "HEIF"},
    {"ico", "ICO"},   {"j2k", "JPEG 2000"}, {"jp2", "JPEG 2000"}, {"jxl", "JPEG XL"}, {"svg", "SVG"},
    {"tga", "TGA"},   {"tif", "TIFF"},  {"tiff", "TIFF"}, {"webp", "WebP"},
};

// The name of a known kind that is not read, from the first bytes; empty when unknown.
QString unreadKindOf(const QByteArray& head)
{
    if (head.startsWith("GIF8"))
        return QStringLiteral("GIF");
    if (head.startsWith("II*") || head.startsWith("MM\0*"))
        return QStringLiteral("TIFF");
    if (head.startsWith("BM"))
        return QStringLiteral("BMP");
    if (head.startsWith("RIFF") && head.mid(8, 4) == "WEBP")
        return QStringLiteral("WebP");
    return QString();
}

const QString readKinds = QStringLiteral("only PNM, PNG and JPEG are read");

bool decodeWith(const PictureCodecs& codecs, QIODevice& device, const char* format, const PictureReading& reading,
                CImage& image, QString& reason)
{
    if (!device.isSequential())
        return codecs.decode(device, format, reading, image, reason);
    // A decoder looks back and ahead in its input, which a pipe does not allow.
    QByteArray bytes;
    char chunk[1 << 16];
    qint64 got;
    while ((got = device.read(chunk, sizeof chunk)) > 0) {
        if (qint64(bytes.size()) + got > maxRasterBytes) {
            reason = QStringLiteral("too large: more than %1 bytes of input").arg(maxRasterBytes);
            return false;
        }
        bytes.append(chunk, qsizetype(got));
    }
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    return codecs.decode(buffer, format, reading, image, reason);
}

bool loadFromDevice(QIODevice& device, const PictureReading& reading, CImage& image, QString& reason)
{
    const QByteArray head = device.peek(16);
    if (head.isEmpty()) {
        reason = QStringLiteral("empty file");
        return false;
    }
    if (isPnmMagic(head.constData(), head.size()))
        return readPnm(device, reading.check, image, reason);
    const char* format = head.startsWith(pngMagic) ? "png" : head.startsWith(jpegMagic) ? "jpeg" : nullptr;
    if (!format) {
        const QString kind = unreadKindOf(head);
        reason = kind.isEmpty() ? QStringLiteral("unknown format (not a PNM, PNG or JPEG file)")
                                : QStringLiteral("a %1 picture: %2").arg(kind, readKinds);
        return false;
    }
    const PictureCodecs* codecs = pictureCodecs(reason);
    if (!codecs) {
        reason = QStringLiteral("cannot be decoded as %1: %2").arg(QString::fromLatin1(format).toUpper(), reason);
        return false;
    }
    if (decodersStandardErrorWanted()) {
        PictureReading collecting = reading;
        collecting.collectStandardError = true;
        return decodeWith(*codecs, device, format, collecting, image, reason);
    }
    return decodeWith(*codecs, device, format, reading, image, reason);
}

// The file name ending after the last dot, lower case; empty without a dot.
QString suffixOf(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot + 1).toLower();
}

// Whether the name's bytes end in a picture ending (pictureSuffixes), in any case: the endings
// are ASCII, so no other byte can match them.
bool hasPictureSuffix(const QByteArray& name)
{
    static const QStringList suffixes = pictureSuffixes();
    const qsizetype dot = name.lastIndexOf('.');
    if (dot < 0)
        return false;
    const QLatin1StringView suffix(name.constData() + dot + 1, name.size() - dot - 1);
    return std::any_of(suffixes.cbegin(), suffixes.cend(), [&](const QString& known) {
        return suffix.compare(known, Qt::CaseInsensitive) == 0;
    });
}

// The folders kept open by keepListedFoldersOpen, each with its listing, the text its pictures'
// paths begin with, and the paths listFolder gave for its pictures with the entry of each. Never
// closed: the process's pictures are opened relative to them to its end.
struct KeptFolder
{
    QString prefix;
    std::unique_ptr<const ListedFolder> listed;
    // Copies of the listing's own strings: a path handed back shares their text, so it is known
    // by where its characters lie, without comparing them. Holding them keeps that text alive, so
    // no other string can come to lie there.
    QStringList paths;
    std::vector<qsizetype> entryOf;   // for each of paths, its index in listed's entries, ascending
};

constexpr size_t keptFolderLimit = 256;

struct KeptFolders
{
    std::mutex mutex;
    bool keeping = false;
    std::vector<std::unique_ptr<const KeptFolder>> folders;   // in the order listed
};

KeptFolders& keptFolders()
{
    // Left to the end of the process, not destroyed before it: taking apart the listings of large
    // folders, entry by entry, only delays the exit.
    static KeptFolders* const kept = new KeptFolders;
    return *kept;
}

// Where a picture listed in a kept folder lies: the folder's descriptor and the name's bytes (the
// listing's, which live as long as the process).
struct ListedPicture
{
    int folder = -1;
    const QByteArray* name = nullptr;
};

// The kept folder and picture a look-up found, where the next one starts: pictures come folder
// by folder, in the listing's order. Each kind of look-up of each thread keeps its own.
struct ListedHint
{
    const KeptFolder* folder = nullptr;
    qsizetype picture = -1;
};

// Whether `path` is the very string the listing gave (or a copy of it), not merely equal to it.
bool sameText(const QString& listed, const QString& path)
{
    return listed.constData() == path.constData() && listed.size() == path.size();
}

ListedPicture listedAt(const KeptFolder& folder, qsizetype picture, ListedHint& hint)
{
    hint = {&folder, picture};
    const ListedEntry& entry = folder.listed->entries()[folder.entryOf[size_t(picture)]];
    return {folder.listed->descriptor(), &entry.name};
}

// The kept folder and name of `path`, when a kept folder listed it as a regular file; else a
// folder of -1.
ListedPicture listedPicture(const QString& path, ListedHint& hint)
{
    // The path listFolder gave for the picture after the last one, or for that one again: no
    // look-up at all. A hint is set only once folders are kept, and a kept folder never changes.
    if (hint.folder) {
        const QStringList& paths = hint.folder->paths;
        for (qsizetype at : {hint.picture + 1, hint.picture})
            if (at >= 0 && at < paths.size() && sameText(paths[at], path))
                return listedAt(*hint.folder, at, hint);
    }
    ListedPicture picture;
    KeptFolders& kept = keptFolders();
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return picture;
    const QStringView prefix = QStringView(path).left(slash + 1);
    const KeptFolder* folder = nullptr;
    {
        std::lock_guard<std::mutex> guard(kept.mutex);
        if (!kept.keeping)
            return picture;
        // The folder of the last picture is tried first.
        thread_local size_t last = 0;
        for (size_t n = 0; n < kept.folders.size() && !folder; ++n) {
            const size_t at = (last + n) % kept.folders.size();
            if (kept.folders[at]->prefix == prefix) {
                folder = kept.folders[at].get();
                last = at;
            }
        }
    }
    if (!folder)
        return picture;
    const QByteArray name = bytesOfName(path.mid(slash + 1));
    const QList<ListedEntry>& entries = folder->listed->entries();
    const qsizetype at = std::lower_bound(entries.cbegin(), entries.cend(), name,
                                          [](const ListedEntry& entry, const QByteArray& n) { return entry.name < n; })
                         - entries.cbegin();
    if (at == entries.size() || entries[at].name != name || entries[at].kind != ListedEntry::File)
        return picture;
    // A path typed or made again: the picture found is where the next look-up starts.
    const auto listedEntry = std::lower_bound(folder->entryOf.cbegin(), folder->entryOf.cend(), at);
    if (listedEntry != folder->entryOf.cend() && *listedEntry == at)
        return listedAt(*folder, listedEntry - folder->entryOf.cbegin(), hint);
    picture.folder = folder->listed->descriptor();
    picture.name = &entries[at].name;
    return picture;
}

// A folder entry: its name and what it is, nothing more.
struct FolderEntry
{
    QString name;
    ListedEntry::Kind kind = ListedEntry::File;
};

// The entries of a folder but the hidden ones, in the listing's order; `error` is 0 or the errno
// of why the folder could not be listed.
QList<FolderEntry> sortedEntries(const QString& folder, int& error)
{
    QList<FolderEntry> entries;
    const ListedFolder listed(bytesOfName(folder));
    error = listed.error();
    entries.reserve(listed.entries().size());
    for (const ListedEntry& entry : listed.entries())
        if (!entry.name.startsWith('.'))
            entries.append({nameFromBytes(entry.name), entry.kind});
    return entries;
}

// Gives a folder's listing and its pictures' paths to the kept folders, when they are kept.
void keepFolder(const QString& prefix, std::unique_ptr<const ListedFolder> listed, const QStringList& paths,
                std::vector<qsizetype> entryOf)
{
    if (listed->error() != 0 || listed->descriptor() < 0)
        return;
    KeptFolders& kept = keptFolders();
    std::lock_guard<std::mutex> guard(kept.mutex);
    if (kept.keeping && kept.folders.size() < keptFolderLimit)
        kept.folders.push_back(
            std::make_unique<const KeptFolder>(KeptFolder{prefix, std::move(listed), paths, std::move(entryOf)}));
}

QString reasonOf(int error)
{
    QString reason = QString::fromLocal8Bit(std::strerror(error));
    if (!reason.isEmpty())
        reason[0] = reason[0].toLower();
    return reason;
}

// Where the symbolic link at `path` leads, as an absolute path.
QString linkTarget(const QString& path)
{
    QByteArray target(4096, '\0');
    const ssize_t length = ::readlink(bytesOfName(path).constData(), target.data(), size_t(target.size()));
    if (length < 0)
        return QString();
    const QString name = nameFromBytes(target.left(length));
    return QDir::cleanPath(QDir(QFileInfo(path).path()).absoluteFilePath(name));
}

// Files up to this size are read whole, with one call, into a buffer kept from one picture to the
// next, and decoded from memory: a small picture then costs an open, a stat, a read and a close.
constexpr qint64 wholeFileBytes = qint64(1) << 20;

// Reads the regular file open on `fd`, `size` bytes as its stat said, into `bytes` (whose capacity
// is kept), in one call when it still has that size; false when reading fails, with errno set. A
// file that grew since is read as far as its end, up to maxRasterBytes.
bool readWholeFile(int fd, qint64 size, QByteArray& bytes)
{
    // One byte more than the stat said, so that a file read whole needs no second call to see its end.
    bytes.resize(qsizetype(size) + 1);
    qsizetype got = 0;
    for (;;) {
        if (got == bytes.size()) {
            if (qint64(got) > maxRasterBytes) {
                errno = EFBIG;
                return false;
            }
            bytes.resize(got + std::max<qsizetype>(got, 4096));
        }
        const ssize_t read = ::read(fd, bytes.data() + got, size_t(bytes.size() - got));
        if (read < 0 && errno == EINTR)
            continue;
        if (read < 0)
            return false;
        if (read == 0)
            break;
        got += qsizetype(read);
        // A regular file gives less than was asked only at its end: as much as the stat said and
        // less than the buffer holds is the whole file.
        if (qint64(got) >= size && got < bytes.size())
            break;
    }
    bytes.resize(got);
    return true;
}

} // namespace

bool loadPicture(const QString& path, const PictureReading& reading, CImage& image, QString& reason)
{
    if (path == QLatin1String("-")) {
        QFile file;
        if (!file.open(STDIN_FILENO, QIODevice::ReadOnly)) {
            reason = QStringLiteral("standard input cannot be read: %1").arg(file.errorString());
            return false;
        }
        return loadFromDevice(file, reading, image, reason);
    }
    // Opened by its bytes: QFile would open the name Qt encodes, which is another one when the name
    // is not UTF-8.
    thread_local ListedHint hint;
    const ListedPicture listed = listedPicture(path, hint);
    const int fd = listed.folder >= 0 ? ::openat(listed.folder, listed.name->constData(), O_RDONLY | O_CLOEXEC)
                                      : ::open(bytesOfName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat info{};
        if (error == ENOENT)
            reason = ::lstat(bytesOfName(path).constData(), &info) == 0 && S_ISLNK(info.st_mode)
                         ? QStringLiteral("a dangling link (to %1)").arg(linkTarget(path))
                         : QStringLiteral("no such file");
        else if (error == EISDIR)
            reason = QStringLiteral("is a folder");
        else
            reason = QStringLiteral("cannot be opened: %1").arg(reasonOf(error));
        return false;
    }
    // Kept per thread: the buffer is read and decoded before the next picture is read.
    thread_local QByteArray kept;
    if (listed.folder >= 0) {
        // A regular file when it was listed: one that reads as less than the buffer holds has
        // been read whole, and needs no stat.
        const qsizetype room = qsizetype(std::clamp<qint64>(kept.capacity(), qint64(1) << 16, wholeFileBytes + 1));
        kept.resize(room);
        ssize_t got;
        while ((got = ::read(fd, kept.data(), size_t(room))) < 0 && errno == EINTR) {
        }
        if (got >= 0 && got < room) {
            ::close(fd);
            kept.resize(qsizetype(got));
            QBuffer buffer(&kept);
            buffer.open(QIODevice::ReadOnly);
            return loadFromDevice(buffer, reading, image, reason);
        }
        // Larger than the buffer, or no longer a file: looked at as any other, from its start.
        if (got < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
            const int error = errno;
            ::close(fd);
            reason = error == EISDIR ? QStringLiteral("is a folder")
                                     : QStringLiteral("cannot be read: %1").arg(reasonOf(error));
            return false;
        }
    }
    struct stat info{};
    const bool stated = ::fstat(fd, &info) == 0;
    if (stated && S_ISDIR(info.st_mode)) {
        ::close(fd);
        reason = QStringLiteral("is a folder");
        return false;
    }
    if (stated && S_ISREG(info.st_mode) && info.st_size <= wholeFileBytes) {
        const bool read = readWholeFile(fd, qint64(info.st_size), kept);
        const int error = errno;
        ::close(fd);
        if (!read) {
            reason = QStringLiteral("cannot be read: %1").arg(reasonOf(error));
            return false;
        }
        QBuffer buffer(&kept);
        buffer.open(QIODevice::ReadOnly);
        return loadFromDevice(buffer, reading, image, reason);
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        reason = QStringLiteral("cannot be opened: %1").arg(file.errorString());
        return false;
    }
    return loadFromDevice(file, reading, image, reason);
}

bool isListedFile(const QString& path)
{
    thread_local ListedHint hint;
    return listedPicture(path, hint).folder >= 0;
}

qint64 regularFileSize(const QString& path)
{
    thread_local ListedHint hint;
    const ListedPicture listed = listedPicture(path, hint);
    struct stat info{};
    const int stated = listed.folder >= 0 ? ::fstatat(listed.folder, listed.name->constData(), &info, 0)
                                          : ::stat(bytesOfName(path).constData(), &info);
    return stated == 0 && S_ISREG(info.st_mode) ? qint64(info.st_size) : -1;
}

void keepListedFoldersOpen()
{
    KeptFolders& kept = keptFolders();
    std::lock_guard<std::mutex> guard(kept.mutex);
    kept.keeping = true;
}

bool isFolder(const QString& path)
{
    struct stat info{};
    return ::stat(bytesOfName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

QStringList pictureSuffixes()
{
    return {QStringLiteral("pbm"), QStringLiteral("pgm"), QStringLiteral("ppm"), QStringLiteral("pnm"),
            QStringLiteral("pam"), QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg")};
}

QString SkippedFile::reason() const
{
    switch (why) {
    case NotPicture:
        return QStringLiteral("not a picture by its name (pictures end .%1)")
            .arg(pictureSuffixes().join(QStringLiteral(", .")));
    case UnreadFormat:
        return QStringLiteral("%1 pictures are not read (%2)").arg(format, readKinds);
    case Folder:
        return QStringLiteral("a folder (folders inside are not searched)");
    case DanglingLink:
        return QStringLiteral("a dangling link (to %1)").arg(linkTarget(path));
    case Unreadable:
        return listingError(error);
    case Special:
        return QStringLiteral("not a regular file (a pipe, a socket or a device)");
    case OutsideClasses:
        return QStringLiteral("not in a class subfolder (the subfolders' pictures are read)");
    }
    return QString();
}

QString SkippedFile::counted(int count) const
{
    const bool one = count == 1;
    QString what;
    switch (why) {
    case NotPicture:
        what = one ? QStringLiteral("not a picture by its name") : QStringLiteral("not pictures by their names");
        break;
    case UnreadFormat:
        what = (one ? QStringLiteral("%1 picture") : QStringLiteral("%1 pictures")).arg(format);
        break;
    case Folder:
        what = one ? QStringLiteral("folder") : QStringLiteral("folders");
        break;
    case DanglingLink:
        what = one ? QStringLiteral("dangling link") : QStringLiteral("dangling links");
        break;
    case Special:
        what = one ? QStringLiteral("special file") : QStringLiteral("special files");
        break;
    case OutsideClasses:
        what = one ? QStringLiteral("file outside the class subfolders") : QStringLiteral("files outside the class subfolders");
        break;
    case Unreadable:
        what = one ? QStringLiteral("unreadable folder") : QStringLiteral("unreadable folders");
        break;
    }
    return QStringLiteral("%1 %2").arg(count).arg(what);
}

QStringList skippedSummary(const QList<SkippedFile>& skipped)
{
    QStringList folders;
    QList<QList<SkippedFile>> byFolder;
    for (const SkippedFile& file : skipped) {
        const QString folder = QFileInfo(file.path).path();
        if (!folders.contains(folder)) {
            folders << folder;
            byFolder.append(QList<SkippedFile>());
        }
        byFolder[folders.indexOf(folder)].append(file);
    }
    QStringList lines;
    for (qsizetype f = 0; f < folders.size(); ++f) {
        QList<const SkippedFile*> kinds;   // the first entry of each kind
        QList<int> counts;
        for (const SkippedFile& file : byFolder[f]) {
            const auto same = [&](const SkippedFile* k) { return k->why == file.why && k->format == file.format; };
            const auto at = std::find_if(kinds.cbegin(), kinds.cend(), same);
            if (at == kinds.cend()) {
                kinds << &file;
                counts << 1;
            } else {
                ++counts[at - kinds.cbegin()];
            }
        }
        QStringList parts;
        for (qsizetype k = 0; k < kinds.size(); ++k)
            parts << kinds[k]->counted(counts[k]);
        const qsizetype total = byFolder[f].size();
        lines << QStringLiteral("%1: %2 %3 skipped (%4)")
                     .arg(folders[f])
                     .arg(total)
                     .arg(total == 1 ? QStringLiteral("entry") : QStringLiteral("entries"), parts.join(QStringLiteral(", ")));
    }
    return lines;
}

FolderListing listFolder(const QString& folder)
{
    FolderListing listing;
    const QDir dir(folder);
    // What filePath puts before a name.
    const QString prefix = dir.filePath(QStringLiteral("x")).chopped(1);
    auto listed = std::make_unique<const ListedFolder>(bytesOfName(folder));
    listing.error = listed->error();
    const QList<ListedEntry>& entries = listed->entries();
    std::vector<qsizetype> entryOf;
    entryOf.reserve(size_t(entries.size()));
    listing.pictures.reserve(entries.size());
    for (qsizetype at = 0; at < entries.size(); ++at) {
        const ListedEntry& entry = entries[at];
        if (entry.name.startsWith('.'))
            continue;
        const QString name = nameFromBytes(entry.name);
        // filePath takes a name beginning with ':' for a resource path of its own.
        const QString path = name.startsWith(QLatin1Char(':')) ? dir.filePath(name) : prefix + name;
        SkippedFile skipped;
        skipped.path = path;
        if (entry.kind == ListedEntry::DanglingLink) {
            skipped.why = SkippedFile::DanglingLink;
        } else if (entry.kind == ListedEntry::Folder) {
            skipped.why = SkippedFile::Folder;
        } else if (entry.kind == ListedEntry::Special) {
            skipped.why = SkippedFile::Special;
        } else if (hasPictureSuffix(entry.name)) {
            listing.pictures << path;
            entryOf.push_back(at);
            continue;
        } else {
            const QString suffix = suffixOf(name);
            const auto kind = std::find_if(std::begin(unreadKinds), std::end(unreadKinds),
                                           [&](const UnreadKind& k) { return suffix == QLatin1String(k.suffix); });
            if (kind != std::end(unreadKinds)) {
                skipped.why = SkippedFile::UnreadFormat;
                skipped.format = QString::fromLatin1(kind->name);
            }
        }
        listing.skipped << skipped;
    }
    keepFolder(prefix, std::move(listed), listing.pictures, std::move(entryOf));
    return listing;
}

QStringList expandPictureArguments(const QStringList& arguments, QStringList& emptyFolders,
                                   QList<SkippedFile>& skipped, QStringList& unreadFolders)
{
    QStringList pictures;
    for (const QString& argument : arguments) {
        if (argument != QLatin1String("-") && isFolder(argument)) {
            const FolderListing listing = listFolder(argument);
            if (listing.error != 0)
                unreadFolders << QStringLiteral("%1: %2").arg(QDir(argument).path(), listingError(listing.error));
            else if (listing.pictures.isEmpty())
                emptyFolders << argument;
            pictures << listing.pictures;
            skipped << listing.skipped;
        } else {
            pictures << argument;
        }
    }
    return pictures;
}

QList<LabelledPicture> labelledPictures(const QString& folder, QList<SkippedFile>* skipped, int* error)
{
    QList<LabelledPicture> pictures;
    const QDir dir(folder);
    int folderError = 0;
    for (const FolderEntry& entry : sortedEntries(folder, folderError)) {
        const QString path = dir.filePath(entry.name);
        if (entry.kind != ListedEntry::Folder) {
            if (skipped)
                skipped->append({path, entry.kind == ListedEntry::DanglingLink ? SkippedFile::DanglingLink
                                                                                : SkippedFile::OutsideClasses,
                                 QString()});
            continue;
        }
        const FolderListing listing = listFolder(path);
        for (const QString& picture : listing.pictures)
            pictures.append({entry.name, picture});
        if (skipped) {
            skipped->append(listing.skipped);
            if (listing.error != 0)
                skipped->append({path, SkippedFile::Unreadable, QString(), listing.error});
        }
    }
    if (error)
        *error = folderError;
    return pictures;
}

} // namespace tesk
