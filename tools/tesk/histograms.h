// One picture's histogram, computed in this process or in a worker and carried back through a stream,
// and the normalised histograms of many pictures, computed in parallel: the tool's side of the
// shared treatment (histogram_treatment.h), with its messages and its workers.
//
//     QString error;
//     std::unique_ptr<CSystem> system = tesk::buildSystem("Lx(2,16)+Ly(2,16)", error);
//     int border = tesk::defaultBorder(*system);               // 6
//     tesk::PictureResult result = tesk::computePicture(*system, "a.ppm", border, {}, {});
//     if (result.ok) { CTesk histogram = result.toTesk(); ... }
#ifndef TESK_TOOL_HISTOGRAMS_H
#define TESK_TOOL_HISTOGRAMS_H

#include "histogram_treatment.h"
#include "pictures.h"

#include <libTESK/CTesk.h>

#include <QDataStream>
#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class CDescriptor;
class CImage;
class CSystem;
class CSystemSet;

namespace tesk {

struct CommonOptions;

// The system of a specification as users write it (blanks ignored, ranges allowed: see
// CSpecification), or null with the refusal for the user in `error`.
std::unique_ptr<CSystem> buildSystem(const QString& specification, QString& error);

// "Lx", "Lyy", ... for a descriptor's kind.
QString kindName(const CDescriptor& descriptor);

// The border whose pixels see no padding through any kernel (CSpecification::border): 6 for
// Lx(2,16)+Ly(2,16).
int defaultBorder(const CSystem& system);

struct PictureResult
{
    bool ok = false;
    QString error;           // why the picture failed, for the user
    QStringList messages;    // what the library wrote while the picture was computed
    QMap<int, double> histogram;
    double pixelCount = 0.0;
    double maxValue = -1.0;

    // A histogram holding this result's bins, pixel count and largest count.
    CTesk toTesk() const;

    // A failed result giving `why` as its reason.
    static PictureResult lost(const QString& why);
};

// The result as it travels from a worker process.
QDataStream& operator<<(QDataStream& stream, const PictureResult& result);
QDataStream& operator>>(QDataStream& stream, PictureResult& result);

// Loads the picture into `image`; false with a reason for the user in `reason` when it cannot be read
// (what the decoders complained of added in brackets, standard error's included) or when the border
// leaves no pixel inside it (insideBorder).
bool loadWithBorder(const QString& path, const PictureReading& reading, int border, CImage& image, QString& reason,
                    BorderOrigin origin = BorderOrigin::Option);

// Loads the picture and computes its treated histogram (treatedHistogram). A picture fails when it
// cannot be read, when the border leaves no pixel inside it, when the library writes an error line
// while computing it, or when its histogram comes back empty.
PictureResult computePicture(const CSystem& system, const QString& path, int border, const Treatment& treatment,
                             const PictureReading& reading, BorderOrigin origin = BorderOrigin::Option);

// Loads the picture and computes the set's treated histogram (treatedSetHistogram), every value
// raised to `power`; the set's grid and normalisation are those it was built with (buildSet). A
// picture fails as for computePicture above.
PictureResult computeSetPicture(const CSystemSet& set, const QString& path, int border, double power,
                                const PictureReading& reading, BorderOrigin origin = BorderOrigin::Option);

// The set's result when `set` is not null (built for `treatment`, whose power it takes), the
// system's otherwise: what the commands that take both call. Precondition: one of the two is set.
PictureResult computePicture(const CSystem* system, const CSystemSet* set, const QString& path, int border,
                             const Treatment& treatment, const PictureReading& reading,
                             BorderOrigin origin = BorderOrigin::Option);

// How much work the picture is compared with others, for sharing pictures out in batches: its file
// size, plus a fixed part for opening and counting that even the smallest picture costs. Reads only
// the file's size; a file that cannot be looked at costs the fixed part.
double pictureCost(const QString& path);

// Prints the library's lines and the failure reason of a result, the path in front of each.
// Returns whether the result is usable.
bool reportPicture(const QString& path, const PictureResult& result);

// The normalised histograms of the pictures that could be read; the others are reported and left out.
struct HistogramSet
{
    std::vector<CTesk> histograms;
    QList<int> kept;       // for each histogram, the position of its picture among the paths
    bool failed = false;   // some picture was left out
};

// Every picture's histogram under `treatment` (options.set's when it has one, built for it),
// computed once, in parallel with --jobs (the settings of `options`); a picture that fails is
// reported (reportPicture) and left out.
HistogramSet histogramsOf(const QStringList& paths, const CommonOptions& options, const Treatment& treatment);

} // namespace tesk

#endif
