#include "commands.h"

#include "console.h"
#include "histograms.h"

#include <libTESK/CImage.h>
#include <libTESK/CMatrix.h>
#include <libTESK/CSystem.h>

#include <QDir>
#include <QLocale>

namespace tesk {

namespace {

// "2", "1.5", "0.25": the scale as parsed, in the fewest digits that read back as the same number.
QString scaleText(double scale)
{
    return QString::number(scale, 'g', QLocale::FloatingPointShortest);
}

QList<QCommandLineOption> mapsOptions()
{
    return QList<QCommandLineOption>{
               {QStringLiteral("out"), QStringLiteral("the folder the files are written to, created when missing"),
                QStringLiteral("DIR")},
           }
           + commonOptions(false);
}

int runMaps(const QCommandLineParser& parser)
{
    if (!parser.isSet(QStringLiteral("out")) || parser.value(QStringLiteral("out")).isEmpty())
        return usageError(QStringLiteral("maps needs --out DIR"));
    if (parser.positionalArguments().size() != 1)
        return usageError(QStringLiteral("maps takes exactly one picture"));
    CommonOptions options;
    if (!readCommonOptions(parser, false, options))
        return exitUsage;

    const QString path = parser.positionalArguments().constFirst();
    const QString folder = parser.value(QStringLiteral("out"));
    const int border = options.border;
    CImage image;
    QString reason;
    if (!loadWithBorder(path, options.reading, border, image, reason)) {
        printError(QStringLiteral("%1: %2").arg(path, reason));
        return exitFailed;
    }
    if (!QDir().mkpath(folder)) {
        printError(QStringLiteral("%1: cannot create this folder").arg(folder));
        return exitFailed;
    }

    QList<CMatrix*> outputs;
    QStringList libraryLines;
    {
        MessageCapture capture;
        outputs = options.system->computeDescriptorOutputs(image);
        libraryLines = capture.lines();
    }
    for (const QString& line : libraryLines)
        printError(QStringLiteral("%1: %2").arg(path, line));

    bool failed = false;
    const QList<CDescriptor*>& descriptors = options.system->descriptorList.descriptors;
    const QDir dir(folder);
    for (qsizetype i = 0; i < descriptors.size(); ++i) {
        const CDescriptor& descriptor = *descriptors[i];
        // Named from what was parsed, never from the term's text: "Lx(2,16" and "Lx(2.0,16)" would
        // make awkward file names, and both are 1-Lx-2.
        const QString base = QStringLiteral("%1-%2-%3").arg(i + 1).arg(kindName(descriptor), scaleText(descriptor.scale));
        CMatrix* output = i < outputs.size() ? outputs[i] : nullptr;
        if (!output || !output->data) {
            printError(QStringLiteral("%1: no output for descriptor %2 (%3)").arg(path).arg(i + 1).arg(kindName(descriptor)));
            failed = true;
            continue;
        }
        const QString picturePath = dir.filePath(base + QStringLiteral(".ppm"));
        const QString matPath = dir.filePath(base + QStringLiteral(".mat"));
        int pictureCode = 0;
        {
            MessageCapture capture;
            const CImage view(*output, border);
            pictureCode = view.data ? view.saveToFile(picturePath) : -3;
        }
        if (pictureCode != 0) {
            printError(QStringLiteral("%1: cannot be written (code %2)").arg(picturePath).arg(pictureCode));
            failed = true;
        } else {
            writeData((picturePath + QLatin1Char('\n')).toUtf8());
        }
        // The variable is named like the file, with characters a MAT reader accepts in names.
        const QByteArray variable = QStringLiteral("%1_%2").arg(kindName(descriptor)).arg(i + 1).toLatin1();
        if (output->saveToMatFile(matPath, variable) != 0) {
            printError(QStringLiteral("%1: cannot be written").arg(matPath));
            failed = true;
        } else {
            writeData((matPath + QLatin1Char('\n')).toUtf8());
        }
    }
    for (CMatrix* output : outputs)
        delete output;
    return failed ? exitFailed : exitOk;
}

} // namespace

const Command mapsCommand = {
    "maps",
    "a picture's descriptor outputs, as grey pictures and MAT files",
    "[options] --out DIR PICTURE",
    R"help(Writes every descriptor's output as a grey picture of the pixels inside the
border, stretched to 0..255, and as a MAT file holding the whole output. The
files are named from the term's position, kind and scale: DIR/1-Lx-2.ppm,
DIR/1-Lx-2.mat, DIR/2-Ly-2.ppm, ... for the default specification. The name of
each file is printed once it is written.
)help",
    &mapsOptions,
    &runMaps,
};

} // namespace tesk
