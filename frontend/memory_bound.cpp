#include "memory_bound.h"

#include <QFile>
#include <QList>
#include <QLocale>

#include <algorithm>
#include <cmath>
#include <limits>

#include <unistd.h>

namespace tesk {

namespace {

constexpr qint64 unknown = -1;

// A small file of the system read whole; empty when it cannot be read. Files under /proc and
// /sys report a size of 0, so the reading goes by what arrives.
QByteArray systemFile(const QString& root, const QString& path)
{
    QFile file(root + path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.read(1 << 16);
}

// The value of the "NAME VALUE" or "NAME: VALUE kB" line of a file of the system; -1 when missing.
qint64 namedValue(const QByteArray& text, const QByteArray& name)
{
    for (const QByteArray& line : text.split('\n')) {
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.size() < 2 || (words[0] != name && words[0] != name + ':'))
            continue;
        bool ok = false;
        const qint64 value = words[1].toLongLong(&ok);
        if (!ok || value < 0)
            return unknown;
        const bool kilobytes = words.size() > 2 && words[2] == "kB";
        return kilobytes ? (value > std::numeric_limits<qint64>::max() / 1024 ? unknown : value * 1024) : value;
    }
    return unknown;
}

// The number a cgroup file holds; -1 when it cannot be read, `none` for "max".
qint64 cgroupNumber(const QString& root, const QString& path, qint64 none)
{
    const QByteArray text = systemFile(root, path).trimmed();
    if (text == "max")
        return none;
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    return ok && value >= 0 ? value : unknown;
}

// What the memory cgroup of one level still allows: its limit less what is charged to it, the
// inactive page cache (reclaimed before anything is killed) counted as free. -1 without a limit.
qint64 levelAllows(const QString& root, const QString& folder, const char* limitName, const char* usageName,
                   const QByteArray& inactiveName)
{
    // v1 writes "no limit" as the largest multiple of the page size; no machine has 2^62 bytes.
    constexpr qint64 noLimit = qint64(1) << 62;
    const qint64 limit = cgroupNumber(root, folder + QLatin1String(limitName), noLimit);
    if (limit < 0 || limit >= noLimit)
        return unknown;
    const qint64 usage = cgroupNumber(root, folder + QLatin1String(usageName), unknown);
    if (usage < 0)
        return unknown;
    const qint64 inactive = std::max<qint64>(0, namedValue(systemFile(root, folder + QStringLiteral("/memory.stat")),
                                                           inactiveName));
    return std::max<qint64>(0, limit - std::max<qint64>(0, usage - inactive));
}

// The least any level of the cgroup at `path` under `mount` allows, from the cgroup up to the
// root; -1 when none has a limit. Inside a container the cgroup's path may name a folder the
// container does not see: the levels that are not there are passed over, down to the mount itself.
qint64 cgroupAllows(const QString& root, const QString& mount, QString path, const char* limitName,
                    const char* usageName, const QByteArray& inactiveName)
{
    qint64 least = unknown;
    while (true) {
        while (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        const qint64 allows = levelAllows(root, mount + path, limitName, usageName, inactiveName);
        if (allows >= 0)
            least = least < 0 ? allows : std::min(least, allows);
        if (path.isEmpty())
            return least;
        path.truncate(std::max<qsizetype>(0, path.lastIndexOf(QLatin1Char('/'))));
    }
}

QString megapixels(qint64 pixels)
{
    // Every digit kept: a fixed number of decimals would print a picture just above a small bound
    // as "0.0", or one just above 1 as "1.0".
    QString fraction = QStringLiteral("%1").arg(pixels % 1000000, 6, 10, QLatin1Char('0'));
    while (fraction.endsWith(QLatin1Char('0')))
        fraction.chop(1);
    const QString whole = QString::number(pixels / 1000000);
    return fraction.isEmpty() ? whole : whole + QLatin1Char('.') + fraction;
}

} // namespace

qint64 availableMemory(const QString& root)
{
    qint64 available = namedValue(systemFile(root, QStringLiteral("/proc/meminfo")), "MemAvailable");
    if (available < 0 && root.isEmpty()) {
        const long pages = sysconf(_SC_AVPHYS_PAGES);
        const long pageSize = sysconf(_SC_PAGESIZE);
        if (pages > 0 && pageSize > 0)
            available = qint64(pages) * pageSize;
    }
    // "0::/path" for cgroup v2, "N:memory:/path" (controllers joined by commas) for v1.
    const QByteArray cgroups = systemFile(root, QStringLiteral("/proc/self/cgroup"));
    for (const QByteArray& line : cgroups.split('\n')) {
        const qsizetype first = line.indexOf(':');
        const qsizetype second = first < 0 ? -1 : line.indexOf(':', first + 1);
        if (second < 0)
            continue;
        const QByteArray controllers = line.mid(first + 1, second - first - 1);
        const QString path = QString::fromLocal8Bit(line.mid(second + 1));
        qint64 allows = unknown;
        if (line.startsWith("0:") && controllers.isEmpty())
            allows = cgroupAllows(root, QStringLiteral("/sys/fs/cgroup"), path, "/memory.max", "/memory.current",
                                  "inactive_file");
        else if (controllers.split(',').contains("memory"))
            allows = cgroupAllows(root, QStringLiteral("/sys/fs/cgroup/memory"), path, "/memory.limit_in_bytes",
                                  "/memory.usage_in_bytes", "total_inactive_file");
        if (allows >= 0)
            available = available < 0 ? allows : std::min(available, allows);
    }
    return available;
}

QString byteCount(double bytes)
{
    return bytes >= 1e9 ? QStringLiteral("%1 GB").arg(bytes / 1e9, 0, 'f', 1)
                        : QStringLiteral("%1 MB").arg(std::ceil(bytes / 1e6), 0, 'f', 0);
}

SizeCheck sizeCheck(const MemoryBound& bound, const AvailableMemory& available, BoundWording wording)
{
    const bool tool = wording == BoundWording::Tool;
    if (bound.maxMegapixels > 0) {
        const double maxMegapixels = bound.maxMegapixels;
        return [maxMegapixels, tool](qint64 width, qint64 height, int, qint64) {
            if (double(width) * double(height) <= maxMegapixels * 1e6)
                return QString();
            return QStringLiteral("%1x%2 pixels (%3 megapixels) are more than %4%5")
                .arg(width).arg(height).arg(megapixels(width * height))
                .arg(tool ? QStringLiteral("--max-megapixels ") : QStringLiteral("max_megapixels="))
                .arg(QString::number(maxMegapixels, 'g', QLocale::FloatingPointShortest));
        };
    }
    if (!available || bound.bytesPerPixel <= 0)
        return SizeCheck();
    const qint64 bytesPerPixel = bound.bytesPerPixel;
    const int jobs = std::max(1, bound.jobs);
    return [available, bytesPerPixel, jobs, tool](qint64 width, qint64 height, int, qint64 decoderBytes) {
        const double computed = double(width) * double(height) * double(bytesPerPixel);
        const double needed = computed + double(std::max<qint64>(0, decoderBytes));
        const qint64 memory = available(needed * jobs);
        const double perJob = double(memory) / jobs;
        if (memory < 0 || needed <= perJob)
            return QString();
        QString estimate = QStringLiteral("%1x%2 pixels need about %3 to compute (%4 bytes a pixel for this "
                                          "specification")
                               .arg(width).arg(height).arg(byteCount(needed)).arg(bytesPerPixel);
        if (decoderBytes > 0)
            estimate += QStringLiteral(", and %1 for the decoder, which keeps the whole picture's coefficients")
                            .arg(byteCount(double(decoderBytes)));
        estimate += QLatin1Char(')');
        if (tool)
            return QStringLiteral("%1, more than the %2 one job may use (the available memory divided by --jobs %3); "
                                  "--max-megapixels N sets the bound by hand")
                .arg(estimate, byteCount(perJob)).arg(jobs);
        const QString share = jobs == 1 ? QStringLiteral("the %1 available").arg(byteCount(perJob))
                                        : QStringLiteral("the %1 one job may use (the available memory divided by "
                                                         "jobs=%2)").arg(byteCount(perJob)).arg(jobs);
        return QStringLiteral("%1, more than %2; max_megapixels=N sets the bound by hand").arg(estimate, share);
    };
}

} // namespace tesk
