// The module's folder listings and names, as the tool makes them: the same pictures in the same
// order, and every other entry with its kind and reason; names by their bytes, escaped and shown
// as the tool's lines and messages write them. Only the file system is read, so the library's
// lock is not taken.
#include "arguments.h"
#include "bindings.h"
#include "folder_listing.h"
#include "memory_bound.h"
#include "pictures.h"

#include <pybind11/stl.h>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

namespace py = pybind11;

namespace binding {

namespace {

struct SkippedKind
{
    tesk::SkippedFile::Why why;
    const char* name;
};

// The kinds by the names Python sees.
const SkippedKind skippedKinds[] = {
    {tesk::SkippedFile::NotPicture, "not-picture"},   {tesk::SkippedFile::UnreadFormat, "unread-format"},
    {tesk::SkippedFile::Folder, "folder"},            {tesk::SkippedFile::DanglingLink, "dangling-link"},
    {tesk::SkippedFile::Special, "special"},          {tesk::SkippedFile::OutsideClasses, "outside-classes"},
    {tesk::SkippedFile::Unreadable, "unreadable"},
};

const char* skippedKind(tesk::SkippedFile::Why why)
{
    for (const SkippedKind& kind : skippedKinds)
        if (kind.why == why)
            return kind.name;
    return "not-picture";
}

py::list skippedEntries(const QList<tesk::SkippedFile>& skipped)
{
    py::list entries;
    for (const tesk::SkippedFile& file : skipped)
        entries.append(py::make_tuple(bytesFor(file.path), skippedKind(file.why), file.format.toStdString(),
                                      messageText(file.reason())));
    return entries;
}

std::vector<std::string> standardStrings(const QStringList& list)
{
    std::vector<std::string> strings;
    for (const QString& text : list)
        strings.push_back(text.toStdString());
    return strings;
}

// (error, reason) of a folder that could not be listed: an errno and the tool's words; (0, "").
py::tuple listingFailure(int error)
{
    return py::make_tuple(error, error == 0 ? std::string() : tesk::listingError(error).toStdString());
}

// (pictures, skipped, error, reason): paths as bytes; skipped entries are (path, kind, format,
// reason); error and reason as listingFailure gives them.
py::tuple listFolder(const py::object& folder)
{
    const QString path = pathOf(folder);
    tesk::FolderListing listing;
    {
        py::gil_scoped_release release;
        listing = tesk::listFolder(path);
    }
    py::list pictures;
    for (const QString& picture : listing.pictures)
        pictures.append(bytesFor(picture));
    return py::make_tuple(pictures, skippedEntries(listing.skipped)) + listingFailure(listing.error);
}

// ([(label, path)], skipped, error, reason), names as bytes, as listFolder gives them.
py::tuple labelledPictures(const py::object& folder)
{
    const QString path = pathOf(folder);
    QList<tesk::LabelledPicture> pictures;
    QList<tesk::SkippedFile> skipped;
    int error = 0;
    {
        py::gil_scoped_release release;
        pictures = tesk::labelledPictures(path, &skipped, &error);
    }
    py::list labelled;
    for (const tesk::LabelledPicture& picture : pictures)
        labelled.append(py::make_tuple(bytesFor(picture.label), bytesFor(picture.path)));
    return py::make_tuple(labelled, skippedEntries(skipped)) + listingFailure(error);
}

// The tool's lines for skipped entries given as (path, kind, format): one per folder. The paths
// are taken as picture paths are; the lines name them as the tool's messages do.
std::vector<std::string> skippedSummary(const std::vector<std::tuple<py::object, std::string, std::string>>& entries)
{
    QList<tesk::SkippedFile> skipped;
    for (const auto& entry : entries) {
        const std::string& kind = std::get<1>(entry);
        const auto known = std::find_if(std::begin(skippedKinds), std::end(skippedKinds),
                                        [&kind](const SkippedKind& k) { return kind == k.name; });
        if (known == std::end(skippedKinds))
            throw py::value_error("no kind of skipped entry is called " + kind);
        skipped << tesk::SkippedFile{pathOf(std::get<0>(entry)), known->why, QString::fromStdString(std::get<2>(entry))};
    }
    std::vector<std::string> lines;
    for (const QString& line : tesk::skippedSummary(skipped))
        lines.push_back(messageText(line));
    return lines;
}

} // namespace

void defineFolders(py::module_& module)
{
    module.def("list_folder", &listFolder, py::arg("folder"));
    module.def("labelled_pictures", &labelledPictures, py::arg("folder"));
    module.def("skipped_summary", &skippedSummary, py::arg("entries"));
    module.def("escaped_name", [](const py::object& path) { return tesk::escapedName(pathOf(path)).toStdString(); },
               py::arg("path"));
    module.def("unescaped_name", [](const py::bytes& text) -> py::object {
                   QString name;
                   if (!tesk::unescapedName(QByteArray::fromStdString(std::string(text)), name))
                       return py::none();
                   return bytesFor(name);
               }, py::arg("text"));
    module.def("shown_text", [](const py::object& text) { return messageText(pathOf(text)); }, py::arg("text"));
    module.def("picture_suffixes", [] { return standardStrings(tesk::pictureSuffixes()); });

    // The memory the bound on a picture's size counts with; `root` holds copies of the system's files.
    module.def("_available_memory",
               [](const std::string& root) { return tesk::availableMemory(QString::fromStdString(root)); },
               py::arg("root") = std::string());
}

} // namespace binding
