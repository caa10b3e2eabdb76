// File names as the file system gives them, and the one listing of a folder every part of the
// tool goes through.
//
// A name on Linux is bytes, not text: "caf\xe9.pgm" (Latin-1) is as good a name as "café.pgm". Qt
// decodes names as UTF-8 and replaces what does not decode, so a name that is not UTF-8 can be
// neither listed (QDirIterator leaves it out) nor opened (QFile::encodeName does not give its bytes
// back). Here a name is held in a QString that keeps its bytes: valid UTF-8 is decoded, and each
// byte that is not part of valid UTF-8 becomes the lone surrogate U+DC80 + (byte - 0x80), which no
// decoded text holds. That is the mapping of Python's os.fsdecode (surrogateescape), so a name
// moves between the tool and the Python package unchanged. Such a QString is opened only through
// bytesOfName: handing it to QFile, QFileInfo or QDir for anything but joining paths loses it.
//
//     tesk::ListedFolder folder(tesk::bytesOfName(path));
//     if (folder.error() != 0) ...                       // errno: ENOENT, ENOTDIR, EACCES, ...
//     for (const tesk::ListedEntry& entry : folder.entries())
//         int fd = openat(folder.descriptor(), entry.name.constData(), O_RDONLY | O_CLOEXEC);
#ifndef TESK_TOOL_FOLDER_LISTING_H
#define TESK_TOOL_FOLDER_LISTING_H

#include <QByteArray>
#include <QList>
#include <QString>

namespace tesk {

// The name of these bytes, kept byte for byte (see above).
QString nameFromBytes(const QByteArray& bytes);

// The bytes of a name made by nameFromBytes, or typed: UTF-8, each lone surrogate U+DC80..U+DCFF
// giving back its byte. Any other lone surrogate, which no name decodes to, is written as U+FFFD.
QByteArray bytesOfName(const QString& name);

// A name on one line of output, written in UTF-8 with these escapes: a backslash is \\, a tab \t,
// a line feed \n, and each byte that is not valid UTF-8 or belongs to another control character
// (U+0000..U+001F, U+007F..U+009F) is \xHH, two upper-case hexadecimal digits of one byte. A line
// holds one name, printable, and its bytes can be told back exactly (unescapedName).
QString escapedName(const QString& name);

// The name escapedName wrote; false when `text` holds an escape it does not write (a backslash
// before anything but \, t, n or xHH, or at the end).
bool unescapedName(const QByteArray& text, QString& name);

// A name for a message: the bytes that are not valid UTF-8 as \xHH, everything else as it is.
QString shownName(const QString& name);

// One entry of a folder. Symbolic links are followed: a link to a folder is a Folder.
struct ListedEntry
{
    enum Kind
    {
        File,           // a regular file
        Folder,
        DanglingLink,   // a symbolic link to nothing
        Special         // a pipe, a socket or a device
    };
    QByteArray name;
    Kind kind = File;
};

// The entries of one folder, "." and ".." left out, hidden ones kept, sorted by the bytes of their
// names (for UTF-8 names that is code point order, the same in every locale). The folder stays
// open while the object lives, so that its entries can be opened relative to it (openat) without
// their paths being looked up again. Not copyable.
class ListedFolder
{
public:
    // Lists the folder at `path` ("" is the current folder). On failure the entries are empty and
    // error() tells why.
    explicit ListedFolder(const QByteArray& path);
    ~ListedFolder();
    ListedFolder(const ListedFolder&) = delete;
    ListedFolder& operator=(const ListedFolder&) = delete;

    // 0 when listed; otherwise the errno of the failure: ENOENT, ENOTDIR, EACCES, ...
    int error() const { return errorNumber; }
    // The folder's open descriptor (O_DIRECTORY), owned here; -1 when it could not be opened.
    int descriptor() const { return fd; }
    const QList<ListedEntry>& entries() const { return listed; }

private:
    int fd = -1;
    int errorNumber = 0;
    QList<ListedEntry> listed;
};

// Why a path cannot be listed, for a user: "no such folder", "not a folder", "cannot be read:
// Permission denied"; `error` is an errno as ListedFolder::error gives it.
QString listingError(int error);

} // namespace tesk

#endif
