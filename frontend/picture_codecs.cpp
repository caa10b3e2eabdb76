#include "picture_codecs.h"

#include <QFile>
#include <QFileInfo>

#include <atomic>

#include <dlfcn.h>
#include <link.h>

namespace tesk {

namespace {

std::atomic<const PictureCodecs*> given{nullptr};

struct Loaded
{
    const PictureCodecs* codecs = nullptr;
    QString reason;
};

QString dlReason()
{
    const char* text = dlerror();
    return text ? QString::fromLocal8Bit(text) : QStringLiteral("unknown reason");
}

// The folder of the libTESK this process runs with, where the module of the same build lies: the
// one beside the tool's rpath target in an installed tree and in the build tree alike, and the one
// beside another libTESK when LD_LIBRARY_PATH chooses that one instead.
QString libraryFolder(QString& reason)
{
    void* library = dlopen(TESK_LIBRARY_SONAME, RTLD_LAZY | RTLD_NOLOAD);
    if (!library) {
        reason = QStringLiteral("%1 is not loaded: %2").arg(QStringLiteral(TESK_LIBRARY_SONAME), dlReason());
        return QString();
    }
    link_map* map = nullptr;
    const bool found = dlinfo(library, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && *map->l_name;
    if (!found)
        reason = QStringLiteral("where %1 lies is not known: %2").arg(QStringLiteral(TESK_LIBRARY_SONAME), dlReason());
    const QString folder = found ? QFileInfo(QString::fromLocal8Bit(map->l_name)).absolutePath() : QString();
    dlclose(library);   // only the reference NOLOAD took; the library stays
    return folder;
}

Loaded load()
{
    Loaded loaded;
    QString why;
    const QString folder = libraryFolder(why);
    if (!folder.isEmpty())
        loaded.codecs = loadCodecsModule(folder + QStringLiteral("/" TESK_CODECS_MODULE), TESK_PICTURE_CODECS_ENTRY, why);
    if (!loaded.codecs)
        loaded.reason = QStringLiteral("the PNG and JPEG codecs could not be loaded (%1)").arg(why);
    return loaded;
}

} // namespace

const PictureCodecs* pictureCodecs(QString& reason)
{
    if (const PictureCodecs* codecs = given.load(std::memory_order_acquire))
        return codecs;
    static const Loaded loaded = load();
    if (!loaded.codecs)
        reason = loaded.reason;
    return loaded.codecs;
}

void usePictureCodecs(const PictureCodecs& codecs)
{
    given.store(&codecs, std::memory_order_release);
}

const PictureCodecs* loadCodecsModule(const QString& path, const char* entry, QString& reason)
{
    void* module = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        reason = dlReason();
        return nullptr;
    }
    using Entry = const PictureCodecs* (*)();
    const auto function = reinterpret_cast<Entry>(dlsym(module, entry));
    const PictureCodecs* codecs = function ? function() : nullptr;
    if (!codecs)
        reason = function ? QStringLiteral("%1 gave no codecs").arg(path)
                          : QStringLiteral("%1 is of another version: %2").arg(path, dlReason());
    return codecs;
}

} // namespace tesk
