// The settings tesk train and the Python package's HistogramTransformer use when they are given no
// descriptor or solver options: a pure rule of the training set's size and its pictures' size, so
// that every front end chooses the same and a model file can say what was chosen.
//
// The rule, and why (test accuracies of bench/recognition.py with these settings, every choice made
// on a hold-out part of the training part only; HOG and raw pixels with a searched RBF SVC on the
// same splits beside them):
//
// - Set: at each of the scales 1, 2 and 4, the first derivatives Lx(s,8)+Ly(s,8) and, as a second
//   histogram, the second derivatives Lxx(s,6)+Lyy(s,6)+Lxy(s,6): six small joint histograms side
//   by side. The pair is as good as the better of its two members on every collection measured; the
//   second and third scales add 0.4 .. 1 point on 28 x 28 clothing pictures and 7 on position-free
//   shapes; 12 and 8 bins were no better than 8 and 6, 4 and 4 lost 12 points on textures.
// - Grid: min(width, height) / 4 cells a side (cells of about 4 x 4 pixels: 7 at 28 x 28, 8 at
//   32 x 32, 6 at 25 x 25), at least 1 and at most 8. Objects centred in their pictures want fine
//   cells (clothing: grid 1 0.81, 3 0.86, 7 0.87 on hold-out); the cap keeps the keys bounded on
//   large pictures (6 histograms x 64 cells x at most 280 joint bins: 107,520 keys) and is not
//   measured beyond 32 x 32 pictures. Position-free textures and shapes do better with coarser cells
//   (--grid 1, or side / 8): that is the one choice the rule leaves to the user.
// - Border 0: the pixels outside count as zero. Keeping the kernel's reach throws away a third of a
//   28 x 28 picture and cost 1.4 .. 2.7 points; it never helped.
// - Power 0.5 on each cell's normalised counts (+0.7 on clothing, +8 on shapes against 1) and ranges
//   fitted at quantile 0.005 on the training pictures (+1 .. +10 points against the fixed ranges).
// - Solver: up to linearFrom - 1 training pictures LibSVM's RBF kernel, C 2^0, 2^3, 2^6 times
//   gamma 2^(g-1), 2^(g+1), g the whole number nearest to -log2(histograms x cells) (with power 0.5
//   a picture's squared distance to another lies within 0 .. 2 x histograms x cells), chosen on a
//   seeded stratified hold-out of a fifth of the training pictures. From linearFrom pictures on
//   LIBLINEAR (L2-loss, one class against the rest), C 2^-9, 2^-7, 2^-5, 2^-3 on a hold-out of a
//   tenth: an RBF fit grows with the square of the pictures (10,000 clothing pictures: minutes per
//   pair; 60,000: beyond the time a default may take), the linear one with their count.
// - Search: only when the smallest class has at least minimumSearchClass pictures, so that a
//   hold-out part of a fifth takes a picture of every class and leaves four to train on; otherwise
//   C 2^3 and gamma 2^g (RBF), or C 2^-5 (LIBLINEAR, the best at 60,000 pictures), are trained at
//   once.
//
// Measured with bench/recognition.py --defaults package (test accuracy; the clothing pictures are
// Debian's dataset-fashion-mnist):
//   collection (training / test pictures)      defaults   HOG + RBF   raw + RBF   earlier defaults
//   faces vs non-faces 25 x 25 (100 / 100)      1.000      0.970       0.980       0.910
//   textures 32 x 32 (384 / 384)                0.901      0.872       0.766       0.654
//   textures 64 x 64 (96 / 96), grid 8          0.979      0.917       0.823       -
//   digits 32 x 32 (898 / 899)                  0.990      0.996       0.992       0.882
//   shapes 32 x 32 (600 / 600)                  0.823      0.827       0.625       0.760
//   clothing 28 x 28 (10,000 / 10,000), RBF     0.899      0.887       0.872       0.724
//   clothing 28 x 28 (60,000 / 10,000), linear  0.915      -           -           -
// At 10,000 clothing pictures LIBLINEAR reaches 0.889 only (RBF: 30 min of training with three
// processes on a shared machine, 10 min to classify 10,000); at 60,000 LIBLINEAR's whole training (features,
// four C values on 54,000 pictures, the final fit) took 171 s with three processes. The 64 x 64
// textures lose 4 points with 16 cells a side instead of the cap's 8.
//
// Colour pictures get the same settings: every term of the set reads the pictures' intensity, and no
// colour term was measured. Everything is returned by value.
#ifndef TESK_FRONTEND_DEFAULT_SETTINGS_H
#define TESK_FRONTEND_DEFAULT_SETTINGS_H

#include "model_file.h"

#include <QString>

namespace tesk {

// The powers of two 2^first, 2^(first + step), ... up to 2^last, as tesk train's --c-range and
// --gamma-range take them (first <= last here, step >= 1).
struct ExponentRange
{
    int first = 0;
    int last = 0;
    int step = 1;
};

// "first:last:step", the option's text.
QString exponentRangeText(const ExponentRange& range);

// The descriptor part, which HistogramTransformer takes alone.
struct DefaultDescriptor
{
    QString specification;   // a set "A ; B ; ...", its ranges to be fitted on the training pictures
    int grid = 1;
    int border = 0;
    double power = 0.5;
    double fitQuantile = 0.005;
};

struct DefaultSettings
{
    DefaultDescriptor descriptor;
    ModelFile::Solver solver = ModelFile::LibSvm;
    bool rbf = true;           // LibSVM's RBF kernel (LibSvm only)
    bool search = true;        // choose C (and gamma) on a hold-out part; else train `c` (`gamma`) at once
    ExponentRange cRange;
    ExponentRange gammaRange;  // RBF only
    double holdout = 0.2;      // the share of every class validated on, with --search
    double c = 1.0;            // without the search: 2^3 for RBF, 2^-5 for LIBLINEAR
    double gamma = 1.0;        // without the search, RBF only: 2^g (g as above)
};

// Training pictures from which the rule takes LIBLINEAR instead of the RBF search.
constexpr long long defaultLinearFrom = 10001;
// The fewest pictures of the smallest class with which the defaults search.
constexpr long long minimumSearchClass = 5;

// The descriptor for pictures of width x height (the size a front end takes as typical of its
// pictures, such as the first picture's); a size of 0 or less counts as the smallest.
DefaultDescriptor defaultDescriptor(int width, int height);

// The solver's part of the default for a descriptor of `histograms` joint histograms in grid x grid
// cells (as the descriptor's default, or one a caller chose): the rule above, gamma's range centred
// on 1 / (histograms x cells). Counts of 0 or less count as the smallest; so do histograms and grid
// below 1.
DefaultSettings defaultSolver(long long pictures, long long smallestClass, int histograms, int grid);

// The whole default for `pictures` training pictures, the smallest class having `smallestClass` of
// them, of width x height, colour or grey (see above). Counts of 0 or less count as the smallest.
DefaultSettings defaultSettings(long long pictures, long long smallestClass, int width, int height, bool colour);

} // namespace tesk

#endif
