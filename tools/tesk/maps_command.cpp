#include "commands.h"

#include "console.h"
#include "folder_listing.h"
#include "histograms.h"
#include "library_messages.h"
#include "picture_codecs.h"

#include <libTESK/CDescriptor.h>
#include <libTESK/CFileWriter.h>
#include <libTESK/CImage.h>
#include <libTESK/CMatrix.h>
#include <libTESK/CStatus.h>
#include <libTESK/CSystem.h>

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QMap>
#include <QSet>

#include <cmath>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tesk {

namespace {

// "2", "1.5", "0.25": the scale as parsed, in the fewest digits that read back as the same number.
QString scaleText(double scale)
{
    return QString::number(scale, 'g', QLocale::FloatingPointShortest);
}

enum class Format { png, pgm };

struct MapSettings
{
    Format format = Format::png;
    bool commonRange = false;
    bool color = false;
    int border = 0;
};

// The kinds whose values have a sign, drawn with the diverging colours under --color.
bool isSigned(const CDescriptor& descriptor)
{
    return descriptor.type != DT_L;
}

// The values a map is drawn over: grey maps stretch [low, high] to 0..255; colour maps put white at
// 0 and the full colours at -magnitude and +magnitude. NaN elements take part in neither.
struct Range
{
    double low = INFINITY;
    double high = -INFINITY;
    double magnitude = 0.0;

    void include(const Range& other)
    {
        low = std::min(low, other.low);
        high = std::max(high, other.high);
        magnitude = std::max(magnitude, other.magnitude);
    }
};

// The range of the output's elements at least `border` in from every edge.
Range interiorRange(const CMatrix& output, int border)
{
    Range range;
    for (int r = border; r < output.rows - border; ++r)
        for (int c = border; c < output.cols - border; ++c) {
            const double v = output.data[qint64(r) * output.cols + c];
            if (std::isnan(v))
                continue;
            range.low = std::min(range.low, v);
            range.high = std::max(range.high, v);
            range.magnitude = std::max(range.magnitude, std::fabs(v));
        }
    return range;
}

// (v - low) * 255 / (high - low), rounded half up and kept to 0..255; 0 for NaN, and for every
// element when the range is a single value.
unsigned char stretched(double v, const Range& range)
{
    const double scaled = (v - range.low) * (255.0 / (range.high - range.low)) + 0.5;
    if (!(scaled >= 0.0))
        return 0;
    return scaled >= 255.0 ? 255 : static_cast<unsigned char>(scaled);
}

// Blue for -magnitude, white for 0, red for +magnitude, linear between: the channels that fade are
// 255 * (1 - |v| / magnitude), rounded half up. NaN, and every element of a map that is 0
// throughout, is white.
void diverging(double v, const Range& range, unsigned char* rgb)
{
    double t = v / range.magnitude;
    if (!(std::fabs(t) <= 1.0))
        t = std::isnan(t) ? 0.0 : std::copysign(1.0, t);
    const unsigned char faded = static_cast<unsigned char>(255.0 * (1.0 - std::fabs(t)) + 0.5);
    rgb[0] = t < 0.0 ? faded : 255;
    rgb[1] = faded;
    rgb[2] = t > 0.0 ? faded : 255;
}

// The interior of the output drawn as a picture: grey, or RGB for a colour map. Without the memory
// for it, an image without pixels.
CImage drawMap(const CMatrix& output, int border, const Range& range, bool color)
{
    const int width = output.cols - 2 * border;
    const int height = output.rows - 2 * border;
    CImage picture(width, height, color ? IT_RGB : IT_GRAY);
    if (!picture.data)
        return picture;
    const qsizetype rowBytes = qsizetype(width) * (color ? 3 : 1);
    for (int y = 0; y < height; ++y) {
        const double* row = output.data + qint64(y + border) * output.cols + border;
        unsigned char* line = picture.data + y * rowBytes;
        for (int x = 0; x < width; ++x) {
            if (color)
                diverging(row[x], range, line + 3 * x);
            else
                line[x] = stretched(row[x], range);
        }
    }
    return picture;
}

// The bytes of the picture's file: PNG, or binary PGM (grey) and PPM (colour). Empty, with why in
// `reason`, when they cannot be formed.
QByteArray encodeMap(const CImage& picture, Format format, QString& reason)
{
    if (!picture.data) {
        reason = QStringLiteral("no memory for its pixels");
        return QByteArray();
    }
    if (format == Format::png) {
        const PictureCodecs* codecs = pictureCodecs(reason);
        if (!codecs)
            return QByteArray();
        return codecs->encodePng(picture, reason);
    }
    const bool grey = picture.type == IT_GRAY;
    const qsizetype rasterBytes = qsizetype(picture.width) * picture.height * (grey ? 1 : 3);
    QByteArray bytes = QStringLiteral("%1\n%2 %3\n255\n")
                           .arg(grey ? QStringLiteral("P5") : QStringLiteral("P6"))
                           .arg(picture.width)
                           .arg(picture.height)
                           .toLatin1();
    bytes.append(reinterpret_cast<const char*>(picture.data), rasterBytes);
    return bytes;
}

QString pictureSuffix(Format format, bool color)
{
    if (format == Format::png)
        return QStringLiteral(".png");
    return color ? QStringLiteral(".ppm") : QStringLiteral(".pgm");
}

// Each picture's folder under --out: the file name without its last suffix ("stdin" for standard
// input); a name an earlier picture of the run already has gets -2, -3, ..., the first that is free.
QStringList folderNames(const QStringList& paths)
{
    QStringList names;
    QSet<QString> taken;
    for (const QString& path : paths) {
        QString base = path == QLatin1String("-") ? QStringLiteral("stdin") : QFileInfo(path).completeBaseName();
        if (base.isEmpty() || base == QLatin1String(".") || base == QLatin1String(".."))
            base = QStringLiteral("picture");
        QString name = base;
        for (int n = 2; taken.contains(name); ++n)
            name = QStringLiteral("%1-%2").arg(base).arg(n);
        taken.insert(name);
        names << name;
    }
    return names;
}

// The folder at `path` opened (O_DIRECTORY), created with its missing parents first, by the bytes
// of the name; -1 when it cannot be.
int makeFolder(const QString& path)
{
    const QByteArray bytes = bytesOfName(path);
    for (qsizetype slash = bytes.indexOf('/', 1); slash >= 0; slash = bytes.indexOf('/', slash + 1))
        ::mkdir(bytes.left(slash).constData(), 0777);
    ::mkdir(bytes.constData(), 0777);
    return ::open(bytes.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

struct FolderCloser
{
    int fd;
    ~FolderCloser() { ::close(fd); }
};

// A picture's descriptor outputs, owned here.
class Outputs
{
public:
    Outputs() = default;
    ~Outputs() { qDeleteAll(matrices); }
    Outputs(const Outputs&) = delete;
    Outputs& operator=(const Outputs&) = delete;

    QList<CMatrix*> matrices;
};

// Loads the picture and computes every descriptor's output; false after reporting why not.
bool computeOutputs(const CSystem& system, const QString& path, const PictureReading& reading, int border,
                    Outputs& outputs)
{
    CImage image;
    QString reason;
    if (!loadWithBorder(path, reading, border, image, reason)) {
        printError(QStringLiteral("%1: %2").arg(path, reason));
        return false;
    }
    QStringList libraryLines;
    CStatus status;
    {
        MessageCapture capture;
        outputs.matrices = system.computeDescriptorOutputs(image, &status);
        libraryLines = capture.lines();
    }
    // Every line the library wrote is shown; the status says whether the picture was refused.
    for (const QString& line : libraryLines)
        printError(QStringLiteral("%1: %2").arg(path, shownLibraryLine(line)));
    bool refused = !status.isOk();
    const QList<CDescriptor*>& descriptors = system.descriptorList.descriptors;
    for (qsizetype i = 0; i < descriptors.size(); ++i) {
        const CMatrix* output = i < outputs.matrices.size() ? outputs.matrices[i] : nullptr;
        if (!output || !output->data) {
            printError(QStringLiteral("%1: no output for descriptor %2 (%3)").arg(path).arg(i + 1).arg(kindName(*descriptors[i])));
            refused = true;
        }
    }
    return !refused;
}

// Writes the picture's maps and MAT files into `folder`, printing each file's path once it is
// written. `common` holds the range of each kind over the run under --common-range. False when
// something could not be written.
bool writeMaps(const CSystem& system, const Outputs& outputs, const QString& folder, const MapSettings& settings,
               const QMap<QString, Range>& common)
{
    const int folderFd = makeFolder(folder);
    if (folderFd < 0) {
        printError(QStringLiteral("%1: cannot create this folder").arg(folder));
        return false;
    }
    const FolderCloser closer{folderFd};
    // The library opens what it writes by Qt's encoding of the path, which loses the bytes of a
    // name that is not UTF-8; such a folder is reached through its open descriptor instead.
    const bool plainName = bytesOfName(folder) == folder.toUtf8();
    const QDir written(plainName ? folder : QStringLiteral("/proc/self/fd/%1").arg(folderFd));
    bool ok = true;
    const QList<CDescriptor*>& descriptors = system.descriptorList.descriptors;
    const QDir dir(folder);
    for (qsizetype i = 0; i < descriptors.size(); ++i) {
        const CDescriptor& descriptor = *descriptors[i];
        CMatrix& output = *outputs.matrices[i];
        // Named from what was parsed, never from the term's text: "Lx( 2,16)" and "Lx(2.0,16)"
        // would make awkward file names, and both are 1-Lx-2.
        const QString base = QStringLiteral("%1-%2-%3").arg(i + 1).arg(kindName(descriptor), scaleText(descriptor.scale));
        const bool color = settings.color && isSigned(descriptor);
        const Range range = settings.commonRange ? common.value(kindName(descriptor))
                                                 : interiorRange(output, settings.border);
        const QString pictureName = base + pictureSuffix(settings.format, color);
        const QString picturePath = dir.filePath(pictureName);
        QString reason;
        const QByteArray bytes = encodeMap(drawMap(output, settings.border, range, color), settings.format, reason);
        const int code = bytes.isEmpty() ? 0 : CFileWriter::writeFile(written.filePath(pictureName), bytes);
        if (bytes.isEmpty()) {
            printError(QStringLiteral("%1: cannot be written: %2").arg(picturePath, reason));
            ok = false;
        } else if (code != 0) {
            printError(QStringLiteral("%1: cannot be written (code %2)").arg(picturePath).arg(code));
            ok = false;
        } else {
            writeData((escapedForLine(picturePath) + QLatin1Char('\n')).toUtf8());
        }
        const QString matName = base + QStringLiteral(".mat");
        const QString matPath = dir.filePath(matName);
        // The variable is named like the file, with characters a MAT reader accepts in names.
        const QByteArray variable = QStringLiteral("%1_%2").arg(kindName(descriptor)).arg(i + 1).toLatin1();
        if (output.saveToMatFile(written.filePath(matName), variable) != 0) {
            printError(QStringLiteral("%1: cannot be written").arg(matPath));
            ok = false;
        } else {
            writeData((escapedForLine(matPath) + QLatin1Char('\n')).toUtf8());
        }
    }
    return ok;
}

QList<QCommandLineOption> mapsOptions()
{
    return describedOptions(OptionUse::Maps);
}

int runMaps(const QCommandLineParser& parser)
{
    if (!parser.isSet(QStringLiteral("out")) || parser.value(QStringLiteral("out")).isEmpty())
        return usageError(QStringLiteral("maps needs --out DIR"));
    if (parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("maps needs at least one picture or folder"));
    MapSettings settings;
    QString format;
    if (!readOption(parser, QStringLiteral("format"), format))
        return exitUsage;
    if (format == QLatin1String("pgm"))
        settings.format = Format::pgm;
    settings.commonRange = parser.isSet(QStringLiteral("common-range"));
    settings.color = parser.isSet(QStringLiteral("color"));
    CommonOptions options;
    if (!readCommonOptions(parser, false, true, options))
        return exitUsage;
    settings.border = options.border;
    const CSystem& system = *options.system;

    bool failed = false;
    const QStringList paths = pictureArguments(parser.positionalArguments(), options, failed);
    const QStringList folders = folderNames(paths);
    const QDir out(parser.value(QStringLiteral("out")));

    // A common range needs every picture seen before any is drawn. The outputs are not kept from
    // one pass to the next, so that a run over many large pictures holds one picture's at a time;
    // only standard input, which can be read once, keeps its outputs for the second pass.
    const QString standardInput = QStringLiteral("-");
    std::vector<bool> usable(size_t(paths.size()), true);
    QMap<QString, Range> common;
    std::unique_ptr<Outputs> keptInput;
    if (settings.commonRange) {
        for (qsizetype p = 0; p < paths.size(); ++p) {
            auto outputs = std::make_unique<Outputs>();
            if (!computeOutputs(system, paths[p], options.reading, settings.border, *outputs)) {
                usable[size_t(p)] = false;
                failed = true;
                continue;
            }
            const QList<CDescriptor*>& descriptors = system.descriptorList.descriptors;
            for (qsizetype i = 0; i < descriptors.size(); ++i)
                common[kindName(*descriptors[i])].include(interiorRange(*outputs->matrices[i], settings.border));
            if (paths[p] == standardInput)
                keptInput = std::move(outputs);
        }
    }
    for (qsizetype p = 0; p < paths.size(); ++p) {
        if (!usable[size_t(p)])
            continue;
        std::unique_ptr<Outputs> outputs;
        if (keptInput && paths[p] == standardInput) {
            outputs = std::move(keptInput);
        } else {
            outputs = std::make_unique<Outputs>();
            if (!computeOutputs(system, paths[p], options.reading, settings.border, *outputs)) {
                failed = true;
                continue;
            }
        }
        if (!writeMaps(system, *outputs, out.filePath(folders[p]), settings, common))
            failed = true;
    }
    return failed ? exitFailed : exitOk;
}

} // namespace

const Command mapsCommand = {
    "maps",
    "pictures' descriptor outputs, as grey or colour pictures and MAT files",
    "[options] --out DIR PICTURE|DIR...",
    R"help(Writes every descriptor's output of each picture as a picture of the pixels
inside the border, stretched to 0..255 (each map over its own range unless
--common-range), and as a MAT file holding the whole output. Each picture gets
a folder under DIR named after its file without the last suffix (stdin for "-");
a name that an earlier picture of the run already has gets -2, -3, ... (the
first free one).
A folder argument stands for the pictures in it, sorted by name. The files are
named from the term's position, kind and scale: DIR/sample/1-Lx-2.png,
DIR/sample/1-Lx-2.mat, DIR/sample/2-Ly-2.png, ... for the default specification
and sample.ppm. The name of each file is printed once it is written.
)help",
    &mapsOptions,
    &runMaps,
};

} // namespace tesk
