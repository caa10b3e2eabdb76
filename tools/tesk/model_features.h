// A model of tesk train loaded for its features: what tesk classify computes of a picture before
// the model decides, and what tesk histogram --model writes. Both commands load the model and read
// pictures here, and the treatment is featureTreatment (histogram_treatment.h), the one tesk train
// and the package's Model use, so that no front end comes to treat pictures apart.
//
//     tesk::ModelFeatures model;
//     if (!tesk::loadModelFeatures("m.model", model))
//         return tesk::exitFailed;   // the reason, naming the file, is printed
//     tesk::readAsModel(model, parser.isSet("no-orientation"), options);
//     tesk::PictureResult features = tesk::computePicture(model.system.get(), model.set.get(), "a.png",
//                                                         model.file.border, model.treatment(),
//                                                         options.reading, tesk::BorderOrigin::Model);
#ifndef TESK_TOOL_MODEL_FEATURES_H
#define TESK_TOOL_MODEL_FEATURES_H

#include "histogram_treatment.h"
#include "histograms.h"
#include "model_file.h"

#include <libTESK/CSystem.h>
#include <libTESK/CSystemSet.h>

#include <QString>

#include <memory>

namespace tesk {

struct CommonOptions;

// A model file read and checked, with the system of its specification.
struct ModelFeatures
{
    ModelFile file;
    std::unique_ptr<CSystem> system;   // owned; null until loaded, and for a set
    std::unique_ptr<CSystemSet> set;   // owned; a specification of several joint histograms, laid
                                       // out for treatment()

    // featureTreatment (histogram_treatment.h) of the file's grid and power.
    Treatment treatment() const;
};

// Reads and checks the model at `path` and builds its system (or set); a format-1 file is read after a line
// saying it cannot be checked. False after printing the reason, the path in front of it.
bool loadModelFeatures(const QString& path, ModelFeatures& model);

// Reads pictures as the model's training pictures were read: turned by their EXIF orientation or
// not as the model records (the stored pixels whatever it records when `storedPixels`, the
// commands' --no-orientation), and bounded in size for the model's system in options.jobs jobs.
// Precondition: the model is loaded; options holds --jobs and --max-megapixels.
void readAsModel(const ModelFeatures& model, bool storedPixels, CommonOptions& options);

} // namespace tesk

#endif
