// A picture's histogram as every front end counts and treats it: the border check, then the
// counts of the library, then thinning, normalisation, a grid of cells and a power, in one order.
//
//     tesk::Treatment treatment;
//     treatment.normalize = true;
//     treatment.power = 0.5;
//     QString reason;
//     if (tesk::insideBorder(image, border, reason, tesk::BorderOrigin::Option)) {
//         CStatus status;
//         std::unique_ptr<CTesk> histogram = tesk::treatedHistogram(system, image, border, treatment, &status);
//         if (!status.isOk()) ...   // refused: SC_TOO_MANY_BINS, SC_OUT_OF_MEMORY, ...
//     }
//
// The library also writes its refusals to aout: a caller that shows them captures aout around
// treatedHistogram (library_messages.h). The histogram returned is the caller's.
#ifndef TESK_FRONTEND_HISTOGRAM_TREATMENT_H
#define TESK_FRONTEND_HISTOGRAM_TREATMENT_H

#include <libTESK/CTesk.h>

#include <QString>

#include <memory>

class CImage;
class CStatus;
class CSystem;
class CSystemSet;

namespace tesk {

// What is done to a histogram after counting: thinning first (the fraction is of the counted
// pixels, and thinning after dividing would compare fractions with counts), then normalising, then
// raising every bin to `power` (bin_power.h). With `grid` N >= 1 the interior is counted in N x N
// cells instead (CTeskGrid), each cell normalised by its own pixels, whatever `normalize` says;
// thinning does not go with it, and the front ends refuse the two together. `cellCounts` keeps
// each cell's counts instead (a grid only; the Python package's cell_counts), side by side as the
// normalised cells would be.
struct Treatment
{
    bool normalize = false;
    bool thin = false;
    double fraction = 0.0;
    int grid = 0;
    double power = 1.0;
    bool cellCounts = false;
};

// The treatment of a model's features, as tesk train computes them and every front end that
// applies the model computes them again: normalised (per cell of an N x N grid, N >= 1; with N = 1
// the whole interior is one cell), every bin then raised to `power`.
Treatment featureTreatment(int grid, double power);

// Where a border comes from, so that a picture it leaves empty names what the user can change.
enum class BorderOrigin
{
    Option,     // the tool's --border: "... inside a border of 6 (--border)"
    Model,      // a model's: "... inside the model's border of 6 pixels"
    Argument    // the Python package's border=: "... inside a border of 6"
};

// Whether the border leaves a pixel inside the picture; when not, false with the reason for the
// user ("4x4 pixels leave nothing inside a border of 6 (--border)").
bool insideBorder(const CImage& image, int border, QString& reason, BorderOrigin origin);

// The treated histogram of an image, or null when the library refused it or counted nothing.
// `status` (may be null) gets the library's outcome of the count (CStatus.h): SC_OK, or the
// refusal, SC_OUT_OF_MEMORY included; the treatment after it refuses nothing. Null with SC_OK
// when nothing was counted. Thinning may leave no bin at all: that is the picture's result, not a
// refusal. Precondition: insideBorder; 0 < power, 0 <= fraction <= 1, not thin with a grid.
std::unique_ptr<CTesk> treatedHistogram(const CSystem& system, const CImage& image, int border,
                                        const Treatment& treatment, CStatus* status);

// Sets of joint histograms ("Lx(1,8)+Ly(1,8) ; Lxx(1,6)+Lyy(1,6)+Lxy(1,6)", CSystemSet). A set is
// laid out when it is built, so the treatment goes in then: every histogram with the treatment's
// grid, its cells normalised as a single histogram's would be (grid N >= 1: each cell by its own
// pixels unless `cellCounts`; grid 0: the whole interior when `normalize`). Thinning does not go with a set,
// whose histograms would each be thinned by the pixels of all.

// Whether the text names several joint histograms (a ";" outside brackets), so that a front end
// builds a set for it; a text with one histogram keeps the single system and all its treatments.
bool isSetSpecification(const QString& specification);

// The set of a specification as users write it (CSpecification::parseSet), laid out for
// `treatment`; null with the refusal for the user in `error`, and its code in `status` (may be
// null). Precondition: !treatment.thin. The set returned is the caller's.
std::unique_ptr<CSystemSet> buildSet(const QString& specification, const Treatment& treatment, QString& error,
                                     CStatus* status);

// The set's treated histogram of an image: the set's counts (normalised as it was laid out), then
// every value raised to `power`. Null when the set refused the picture or counted nothing, as
// treatedHistogram above; `status` likewise. Precondition: insideBorder; 0 < power.
std::unique_ptr<CTesk> treatedSetHistogram(const CSystemSet& set, const CImage& image, int border, double power,
                                           CStatus* status);

} // namespace tesk

#endif
