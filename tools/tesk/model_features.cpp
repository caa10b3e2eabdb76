/*
 * Turns a saved model into what is needed to compute the same features of a new picture.
 * loadModelFeatures reads and checks the file, then builds a system, or a set when the
 * specification holds several joint histograms. readAsModel fits the reading options to that model
 * and relies on a successful load.
 */
#include "model_features.h"

#include "commands.h"
#include "console.h"

#include <libTESK/CSystem.h>

#include <QByteArray>

#include <optional>

namespace tesk {

Treatment ModelFeatures::treatment() const
{
    return featureTreatment(file.grid, file.power);
}

bool loadModelFeatures(const QString& path, ModelFeatures& model)
{
    // Reading, checking and building all leave their reason here, and the test at the end looks at
    // nothing else.
    QString error;
    QByteArray bytes;
    if (readModelBytes(path, bytes, error) && readModelFile(bytes, model.file, error)) {
        if (const QString warning = formatWarning(model.file); !warning.isEmpty())
            printError(QStringLiteral("%1: %2").arg(path, warning));
        if (isSetSpecification(model.file.specification)) {
            // The library's line of a refusal is said once, as the error below.
            MessageCapture refusal;
            model.set = buildSet(model.file.specification, model.treatment(), error, nullptr);
        } else {
            model.system = buildSystem(model.file.specification, error);
        }
    }
    if (!error.isEmpty()) {
        printError(QStringLiteral("%1: %2").arg(path, error));
        // After a failure neither system nor set remains, though `file` may be partly filled.
        model.system.reset();
        model.set.reset();
        return false;
    }
    return true;
}

void readAsModel(const ModelFeatures& model, bool storedPixels, CommonOptions& options)
{
    if (model.set)
        boundPictureSize(*model.set, options);
    else
        boundPictureSize(*model.system, options);
    options.reading.orientation
        = turnsPictures(model.file, storedPixels ? std::optional<bool>(false) : std::nullopt);
}

} // namespace tesk
