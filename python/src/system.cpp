/*
 * Binds a descriptor specification to Python as tesk.System and computes histograms and maps from
 * it. The constructor parses the text and keeps either one library system or, for a set, layouts
 * that laidOut builds and caches. A histogram request goes through checkedHistogram, which
 * validates the keywords and refuses clashes, then computeHistogram, which builds the treatment
 * and reading and takes the set or the single route. Maps wrap the library's matrices in NumPy
 * arrays without a copy. Where this code calls the library inside a LibraryCall block, status,
 * reasons and lines are carried out of it and raised as Python exceptions after it closes.
 */
#include "system.h"

#include "arguments.h"
#include "errors.h"
#include "histogram.h"
#include "histogram_treatment.h"
#include "library_call.h"
#include "option_descriptions.h"
#include "option_docstrings.h"
#include "package.h"
#include "picture_loading.h"

#include <libTESK/CImage.h>
#include <libTESK/CMatrix.h>
#include <libTESK/CSpecification.h>
#include <libTESK/CStatus.h>
#include <libTESK/CSystem.h>
#include <libTESK/CSystemSet.h>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <QList>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <chrono>

namespace py = pybind11;

namespace binding {

namespace {

// A set's treated histogram (histogram_treatment.h), or the exception, as pictureHistogram gives a
// single system's; the keys of each of its histograms go with it.
std::unique_ptr<Histogram> setHistogram(System& system, const Picture& picture, const Reading& reading, int border,
                                        const tesk::Treatment& treatment)
{
    // With a grid the `normalize` keyword has no say: cells are normalised unless cell counts were
    // asked for. So grid 4 with normalize=False and cellCounts=False still gives true here, and
    // only cellCounts=True gives false. Without a grid the keyword is taken as it is.
    const bool normalize = treatment.grid > 0 ? !treatment.cellCounts : treatment.normalize;
    QString refusal;   // the set's, also in `lines` and `status`
    QStringList lines;
    const CSystemSet* set = nullptr;
    std::vector<Histogram::KeyPart> parts;
    CStatus status;
    {
        // The keys are copied into `parts` while the call is open; `set` itself is used again
        // after the block, which laidOut allows by keeping its layouts.
        LibraryCall call;
        set = system.laidOut(treatment.grid, normalize, refusal, status);
        // system.parts runs parallel to the set's histograms, so the same h picks the bin counts
        // belonging to the offset and the keys. A refused set is null and skips the loop.
        for (int h = 0; set && h < set->histogramCount(); ++h)
            parts.push_back({set->keyOffset(h), set->cellKeys(h), system.parts[size_t(h)].bins});
        lines = call.lines();
    }
    // The status goes first because it carries the particular reason; the general refusal below
    // covers a null set whose status raised nothing.
    raiseOnStatus(status, lines);
    if (!set)
        raiseRefusal("the set of histograms was refused");
    std::unique_ptr<CTesk> counted = pictureSetHistogram(*set, picture, reading, border, treatment.power);
    // The counts are moved out of `counted`, which is left an empty shell and freed on return.
    auto histogram = std::make_unique<Histogram>(std::move(*counted), system.bins, treatment.grid, system.canonical);
    histogram->parts = std::move(parts);
    return histogram;
}

// Expects values that checkedHistogram has already validated, and turns them into a Treatment
// (what is done to the counts) and a Reading (how the picture is loaded). Both routes share these
// two, so a new keyword has to be put into one of them here to reach the computation.
std::unique_ptr<Histogram> computeHistogram(System& system, const py::object& object, const py::object& borderObject,
                                            bool normalize, const py::object& filterObject, bool bgr,
                                            const py::object& gridObject, const py::object& powerObject,
                                            bool orientation, const py::object& maxMegapixelsObject, bool cellCounts,
                                            int jobs, const std::string& words)
{
    const Picture picture = takePicture(object, bgr);
    // The specification's own border is the fallback for a call that gives none.
    const int border = borderOf(borderObject, system.border);
    tesk::Treatment treatment;
    treatment.normalize = normalize;
    treatment.grid = gridOf(gridObject);
    treatment.cellCounts = cellCounts;
    treatment.power = positivePower(powerObject);
    // A filter with a grid or a set was refused by checkedHistogram, the one caller.
    const double fraction = fractionOf(filterObject);
    // A negative fraction stands for no filter. Zero is a filter like any other: 0.0 sets `thin`,
    // and treatment.fraction keeps its default only when no filter was given.
    treatment.thin = fraction >= 0.0;
    if (treatment.thin)
        treatment.fraction = fraction;
    // A job count of zero or less is raised to 1, so -3 reads with one job.
    Reading reading = readingOf(orientation, maxMegapixelsOf(maxMegapixelsObject), system.bytesPerPixel,
                                std::max(1, jobs));
    useWords(reading, words, tesk::BorderOrigin::Argument);
    // This branch must come before the line below, since system.system is null for a set.
    if (system.isSet)
        return setHistogram(system, picture, reading, border, treatment);
    std::unique_ptr<CTesk> tesk = pictureHistogram(*system.system, picture, reading, border, treatment);
    return std::make_unique<Histogram>(std::move(*tesk), system.bins, treatment.grid, system.canonical);
}

// Deletes a matrix that NumPy arrays viewed, on whichever thread drops the last of them.
void deleteMatrix(void* matrix)
{
    // The capsule calls this when its last reference goes, which may be long after computeMaps
    // returned, so the deletion needs a LibraryCall of its own.
    LibraryCall call;
    delete static_cast<CMatrix*>(matrix);
}

// Works for a single joint histogram only: system.system is dereferenced unconditionally, and the
// `maps` binding refuses a set before calling.
py::list computeMaps(System& system, const py::object& object, bool bgr, bool orientation,
                     const py::object& maxMegapixelsObject)
{
    const Picture picture = takePicture(object, bgr);
    const Reading reading = readingOf(orientation, maxMegapixelsOf(maxMegapixelsObject), system.bytesPerPixel);
    QString reason;
    QStringList lines;
    QList<CMatrix*> outputs;
    CStatus status;
    bool tooLarge = false;
    {
        // The image belongs to `call` and is used only inside this block, while the output
        // matrices are plain pointers that outlive it and are handed to capsules below.
        LibraryCall call;
        CImage& image = call.picture();
        // A picture that fails to load leaves `outputs` empty, so the capsule loop has nothing to
        // own and raiseOnFailure reports the reason.
        if (loadPicture(picture, reading, image, reason, tooLarge, status))
            outputs = system.system->computeDescriptorOutputs(image, &status);
        lines = call.lines();
    }
    // Every matrix is owned by a capsule at once, so an exception below frees them all.
    std::vector<py::object> owners;
    // A null output gets None as its owner rather than being skipped, which keeps owners[i] beside
    // outputs[i] for the loop that builds the arrays.
    for (CMatrix* output : outputs)
        owners.push_back(output ? py::object(py::capsule(output, &deleteMatrix)) : py::none());
    // Raised only after the capsules exist: a failure that still returned some matrices would
    // otherwise leak them.
    raiseOnFailure(reason, tooLarge, status, lines);
    py::list maps;
    for (qsizetype i = 0; i < outputs.size(); ++i) {
        CMatrix* output = outputs[i];
        // The message counts terms from 1, so a missing first output is reported as descriptor 1.
        if (!output || !output->data)
            raiseRefusal("descriptor " + std::to_string(i + 1) + " gave no output");
        // The matrix is read as row-major doubles without padding. With 8-byte doubles, a matrix
        // of 3 rows and 4 columns gets strides of 32 bytes from row to row and 8 from column to
        // column.
        const std::vector<py::ssize_t> shape = {output->rows, output->cols};
        const std::vector<py::ssize_t> strides = {py::ssize_t(sizeof(double)) * output->cols,
                                                  py::ssize_t(sizeof(double))};
        // Passing an owner makes pybind11 view the data instead of copying it. Each array refers
        // to its own capsule, so a caller who keeps one map keeps one matrix alive, not the whole
        // list.
        maps.append(py::array_t<double>(shape, strides, output->data, owners[size_t(i)]));
    }
    return maps;
}

// The library's own time for computeHistogram of an already converted picture: the fastest of
// `repeats` calls, in seconds. For measuring what the package adds, not for results.
double librarySeconds(System& system, const py::object& object, int border, int repeats)
{
    // A set has no system.system to time, so it must be turned away before the loop dereferences
    // it.
    if (system.isSet)
        raiseRefusal("the library's time is measured for one joint histogram");
    const Picture picture = takePicture(object, false);
    // Called for its refusal alone; the value is already an int and is used unchanged.
    check("border")(border);
    // Negative means nothing measured yet. It is also what the caller gets when `repeats` is zero
    // or less.
    double best = -1.0;
    QString reason;
    bool tooLarge = false;
    {
        LibraryCall call;
        CImage& image = call.picture();
        CStatus status;
        // The picture is loaded once, before the clock starts, so reading and conversion stay out
        // of the figure.
        if (loadPicture(picture, readingOf(true), image, reason, tooLarge, status)) {
            for (int i = 0; i < repeats; ++i) {
                const auto start = std::chrono::steady_clock::now();
                // The result is freed within the timed span, so the figure includes deleting the
                // histogram as well as computing it.
                delete system.system->computeHistogram(image, border);
                const double seconds
                    = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                if (best < 0.0 || seconds < best)
                    best = seconds;
            }
        }
        call.lines();
    }
    if (!reason.isEmpty())
        raiseReason(reason, tooLarge);
    return best;
}

} // namespace

// Afterwards exactly one of two states holds: a single specification has `system` set and no
// layouts, or a set has a null `system` and its layout without a grid already cached.
System::System(const std::string& text)
{
    const QString given = QString::fromStdString(text);
    // `isSet` and `setText` have to be settled before the library block, because laidOut builds
    // from setText.
    isSet = tesk::isSetSpecification(given);
    if (isSet)
        setText = given;
    CStatus status;
    QStringList lines;
    CSystem* created = nullptr;
    {
        LibraryCall call;
        const CSpecification parsed = isSet ? CSpecification::parseSet(given) : CSpecification::parse(given);
        if (isSet) {
            // The text put into `error` is not read here: what a refused set raises comes from
            // `status`. For a set that did not parse, buildSet is called just to fill that status,
            // and its result is dropped.
            QString error;
            // The layout without a grid, built now: a set the library refuses fails here.
            if (parsed.isValid())
                laidOut(0, false, error, status);
            else
                tesk::buildSet(given, tesk::Treatment(), error, &status);
        } else {
            created = parsed.createSystem(&status);
        }
        // The fields are filled only on success. On failure the constructor throws further down,
        // so no caller ever sees a System with them missing.
        if (status.isOk()) {
            border = parsed.border();
            bytesPerPixel = parsed.bytesPerPixel();
            canonical = parsed.canonicalText().toStdString();
            for (const CSpecificationTerm& term : parsed.terms()) {
                // `terms` and `bins` grow together, so bins[i] is the bin count of terms[i].
                terms.push_back({term.name.toStdString(), term.scale, term.bins, term.min, term.max});
                bins.push_back(term.bins);
            }
            // For Lx(1,8)+Ly(1,8) ; Lxx(1,6)+Lyy(1,6)+Lxy(1,6) this gives two parts, with bins {8,
            // 8} and {6, 6, 6}. setHistogram indexes them by the set's histogram number, so the
            // order must stay the specification's.
            for (int h = 0; h < parsed.histogramCount(); ++h) {
                const CSpecification part = parsed.histogram(h);
                Part described{part.canonicalText().toStdString(), {}};
                for (const CSpecificationTerm& term : part.terms())
                    described.bins.push_back(term.bins);
                parts.push_back(std::move(described));
            }
        } else {
            // A constructor that throws never runs ~System, so whatever was built is deleted here,
            // while the LibraryCall is still open.
            delete created;
            created = nullptr;
            layouts.clear();
        }
        lines = call.lines();
    }
    // Tested before the general status check so that running out of memory surfaces as MemoryError
    // and not as a refused specification.
    if (status.code == SC_OUT_OF_MEMORY)
        raiseMemoryError("the specification could not be built: out of memory");
    raiseOnStatus(status, lines);   // an invalid specification: the parser's error
    // Ownership passes last, once nothing below can throw. For a set `created` is still null, and
    // `system` stays empty.
    system.reset(created);
}

System::~System()
{
    // With nothing of the library's to delete, no LibraryCall is opened.
    if (!system && layouts.empty())
        return;
    LibraryCall call;
    // Reset by hand because members are destroyed after the destructor's body, when `call` would
    // already have ended.
    system.reset();
    layouts.clear();
}

// Looks for a layout with the same grid and normalisation and builds one only on a miss. A linear
// search is enough for the few layouts a System gathers.
const CSystemSet* System::laidOut(int grid, bool normalize, QString& error, CStatus& status)
{
    for (const Layout& layout : layouts)
        if (layout.grid == grid && layout.normalize == normalize)
            return layout.set.get();
    // Only what shapes a layout goes in; power is left at its default and is applied later, by
    // pictureSetHistogram. Cell counts follow from the other two: grid 4 without normalising sets
    // them, while grid 0 without normalising is plain counts and does not.
    tesk::Treatment treatment;
    treatment.grid = grid;
    treatment.normalize = normalize;
    treatment.cellCounts = grid > 0 && !normalize;
    // A refusal is not cached, so asking again for the same grid builds again and reports again.
    std::unique_ptr<CSystemSet> set = tesk::buildSet(setText, treatment, error, &status);
    if (!set)
        return nullptr;
    // Every layout asked for is kept, none deleted before the System: a set handed out is computed
    // outside this call, while another thread may lay out another.
    layouts.push_back({grid, normalize, std::move(set)});
    // The vector may move its Layout entries as it grows, but each set lives on the heap behind
    // its unique_ptr, so pointers returned earlier stay valid.
    return layouts.back().set.get();
}

namespace {

// The keywords of System.histogram the option descriptions describe, in its signature's order.
const std::vector<std::string> histogramKeywords
    = {"border", "normalize", "filter", "grid", "power", "orientation", "max_megapixels", "cell_counts"};

std::string keywordText(const std::vector<std::string>& keywords)
{
    // At the width of the package's Python docstrings' text (100 less their indent of 4).
    return keywordParagraphs(keywords, tesk::OptionUse::SystemHistogram, 0, 96);
}

std::string specificationText(const py::object& spec)
{
    return check("specification")(spec).cast<std::string>();
}

// spec, or its old keyword specification= with a DeprecationWarning at the caller's line; both
// at once is refused. `defaultSpec` and `unset` are the defaults' own objects, told apart from any
// value a caller gives.
std::unique_ptr<System> newSystem(const py::object& spec, const py::object& specification, const py::handle& defaultSpec,
                                  const py::handle& unset)
{
    // Compared by identity, not value: an explicit specification=None counts as given and goes on
    // to the check like any other value.
    if (specification.is(unset))
        return std::make_unique<System>(specificationText(spec));
    if (!spec.is(defaultSpec))
        throw py::type_error("System() takes the specification as spec= or by its old name specification=, not both");
    // The warning comes before the text is parsed, so a specification that is then refused has
    // been warned about too.
    warn(PyExc_DeprecationWarning, "System(specification=...) is deprecated and goes away in tesk "
                                       + std::string(py::str(shared("SPECIFICATION_KEYWORD_REMOVED_IN")))
                                       + ": give spec= instead");
    return std::make_unique<System>(specificationText(specification));
}

// One checker serves all the flags; `name` is passed along to tell it which keyword it is looking
// at.
bool flagOf(const py::object& value, const char* name)
{
    return check("flag")(value, name).cast<bool>();
}

// The checks of the keywords in the package's order (grid, filter and their clash first), then the
// computation, which reads the checked values.
// The rules of cell_counts=, a keyword of the package's own, for System.histogram and for
// tesk.histograms, which checks its arguments before any worker starts.
void refuseCellCounts(bool counts, bool gridGiven, bool normalised)
{
    // Without cell counts both tests pass whatever the grid and normalize are, so the two rules
    // bind only callers who ask for counts.
    if (counts && !gridGiven)
        throw py::value_error("cell_counts goes with a grid: without one, normalize=False gives the counts");
    if (counts && normalised)
        throw py::value_error("normalize does not go with cell_counts, which keeps each grid cell's counts");
}

// Grid and filter are checked before the rest because the exclusion rules need to know whether
// each is None. The picture is not loaded until computeHistogram, after the last keyword has
// passed. `words` selects whose wording a refusal of the picture uses.
std::unique_ptr<Histogram> checkedHistogram(System& system, const py::object& picture, const py::object& border,
                                            const py::object& normalize, const py::object& filter, const py::object& bgr,
                                            const py::object& grid, const py::object& power, const py::object& orientation,
                                            const py::object& maxMegapixels, const py::object& cellCounts,
                                            const py::object& jobs, const std::string& words)
{
    const py::object checkedGrid = check("grid")(grid);
    const py::object fraction = check("fraction")(filter);
    const unsigned use = tesk::OptionUse::SystemHistogram;
    // Answers for grid and filter alone; any other option name the rule table asks about counts as
    // not given.
    const auto given = [&](const QString& name) {
        return name == QLatin1String("grid") ? !checkedGrid.is_none() : name == QLatin1String("filter") && !fraction.is_none();
    };
    if (const tesk::OptionExclusion* rule = tesk::findExclusion(use, QStringLiteral("grid"), given))
        throw py::value_error(tesk::exclusionText(*rule, use).toStdString());
    // A set reports the set marker as the value of spec and a single histogram an empty string.
    // That is how a rule aimed at sets can refuse filter=0.1 for A ; B and let it through for A.
    const auto setValue = [&](const QString&) {
        return system.isSet ? QString::fromUtf8(tesk::setSpecificationValue) : QString();
    };
    // Here spec always counts as given, since a System cannot exist without one.
    const auto givenBesideSpec = [&](const QString& name) {
        return name == QLatin1String("spec") || (name == QLatin1String("filter") && !fraction.is_none());
    };
    // The specification is the System's, not a keyword of this call: the rule is the one the
    // package's histograms() applies to its spec= keyword.
    const unsigned specUse = tesk::OptionUse::Histograms;
    if (const tesk::OptionExclusion* rule = tesk::findExclusion(specUse, QStringLiteral("spec"), givenBesideSpec, setValue))
        throw py::value_error(tesk::exclusionText(*rule, specUse).toStdString());
    const bool counts = flagOf(cellCounts, "cell_counts");
    const py::object compiled = compiledPicture(picture);
    const py::object checkedBorder = check("border")(border);
    const bool normalised = flagOf(normalize, "normalize");
    // Waits for `normalised`, so a bad border or normalize value is reported ahead of a clash over
    // cell_counts.
    refuseCellCounts(counts, !checkedGrid.is_none(), normalised);
    const bool reversed = flagOf(bgr, "bgr");
    const py::object raised = check("power")(power);
    const bool turned = flagOf(orientation, "orientation");
    const py::object megapixels = check("megapixels")(maxMegapixels);
    // `jobs` has no checker of its own: it is converted as Python's int() would, a value beyond a
    // C++ int raises, and computeHistogram lifts anything below 1.
    return computeHistogram(system, compiled, checkedBorder, normalised, fraction, reversed, checkedGrid, raised, turned,
                            megapixels, counts, py::int_(jobs).cast<int>(), words);
}

// The public entry, which fixes the wording to the package's. _histogram binds checkedHistogram
// directly and leaves `words` to its caller.
std::unique_ptr<Histogram> packageHistogram(System& system, const py::object& picture, const py::object& border,
                                            const py::object& normalize, const py::object& filter, const py::object& bgr,
                                            const py::object& grid, const py::object& power, const py::object& orientation,
                                            const py::object& maxMegapixels, const py::object& cellCounts,
                                            const py::object& jobs)
{
    return checkedHistogram(system, picture, border, normalize, filter, bgr, grid, power, orientation, maxMegapixels,
                            cellCounts, jobs, "package");
}

} // namespace

void defineSystem(py::module_& module)
{
    // The option table must hold a spec entry for this use, because the result is dereferenced at
    // once.
    const QString defaultText = tesk::findOption(QStringLiteral("spec"), tesk::OptionUse::DaskHistograms)->defaultValue;
    // Kept alive by the constructor's defaults, which hold them.
    const py::str defaultSpec(defaultText.toStdString());
    // A fresh object() is identical to nothing a caller can pass by accident, which is what
    // newSystem's identity test relies on.
    const py::object unset = py::module_::import("builtins").attr("object")();

    py::options options;
    options.disable_function_signatures();   // the docstrings carry them, so inspect reads them
    // Attributes of a caller's own may be set on it, as on any Python object (not on a Histogram,
    // a result).
    py::class_<System> system(module, "System", py::dynamic_attr(), R"(A descriptor specification ready to compute histograms and descriptor maps.

The specification is read as the tool reads it: terms NAME(SCALE,BINS) or
NAME(SCALE,BINS,LO,HI) joined by "+", NAME one of L, Lx, Ly, Lxx, Lyy, Lxy. A refused one
raises ValueError with the reason. Joint histograms joined by ";" make a set, such as
Lx(1,8)+Ly(1,8) ; Lxx(1,6)+Lyy(1,6)+Lxy(1,6), computed side by side as one histogram; it has
no maps. The keyword is spec; its old name `specification` is still
taken, with a DeprecationWarning, until tesk 0.3.0.)");
    publicName(system, "tesk.System");
    // dynamic_attr puts instances under Python's cyclic garbage collector, which must not visit
    // one while its destructor is running.
    untrackBeforeDestruction(system);
    // The first line, closed by the -- line, is the form CPython reads as a text signature. It is
    // written by hand, so a changed default has to be changed here and in the py::arg list below.
    const std::string histogramDoc = R"(histogram(self, picture, border=None, normalize=False, filter=None, bgr=False, grid=None, power=1, orientation=True, max_megapixels=None, cell_counts=False, *, _jobs=1)
--

The histogram of one picture: a uint8 array (H x W, H x W x 3 or H x W x 4), a PIL image or a
path. A set's histogram holds its joint histograms one after the other (filter does not go with
a set).

bgr: a 3- or 4-channel array is in OpenCV's blue-green-red order.

)" + keywordText(histogramKeywords);
    const std::string mapsDoc = R"(maps(self, picture, bgr=False, orientation=True, max_megapixels=None)
--

Every term's output as a float64 array H x W, in specification order.

The arrays view the library's own matrices without copying them and keep them alive. bgr: as for
histogram.

)" + keywordText({"orientation", "max_megapixels"});
    system
        .def(py::init([defaultSpec = py::handle(defaultSpec), unset = py::handle(unset)](
                          const py::object& spec, const py::object& specification) {
                 return newSystem(spec, specification, defaultSpec, unset);
             }),
             py::arg("spec") = defaultSpec, py::kw_only(), py::arg("specification") = unset,
             ("__init__(self, spec=" + std::string(py::repr(defaultSpec)) + ")\n--\n\n").c_str())
        .def_readonly("border", &System::border,
                      "The default border: the smallest whose pixels see no padding through any kernel.")
        .def_readonly("specification", &System::canonical, "The specification in its canonical form.")
        .def_property_readonly("bin_counts", [](const System& s) { return py::tuple(py::cast(s.bins)); },
                               "The number of bins of each term, in specification order.")
        .def_property_readonly("joint_histograms",
                               [](const System& s) {
                                   py::list parts;
                                   for (const System::Part& part : s.parts)
                                       parts.append(py::make_tuple(part.canonical, py::tuple(py::cast(part.bins))));
                                   return py::tuple(parts);
                               },
                               "(specification, bin_counts) of each joint histogram, in order: one, or those of a\n"
                               "set \"A ; B\", whose histogram holds them one after the other.")
        .def_property_readonly("terms",
                               [](const System& s) {
                                   // Built anew at each read, so a caller who alters the list
                                   // leaves the System's own terms untouched.
                                   py::list terms;
                                   for (const System::Term& t : s.terms)
                                       terms.append(py::make_tuple(t.name, t.scale, t.bins, t.min, t.max));
                                   return terms;
                               },
                               "(name, scale, bins, lo, hi) for every term.")
        .def("__repr__", [](const System& s) { return "tesk.System(" + std::string(py::repr(py::str(s.canonical))) + ")"; },
             "__repr__(self, /)\n--\n\n")
        .def("histogram", &packageHistogram, py::arg("picture"), py::arg("border") = py::none(),
             py::arg("normalize") = false, py::arg("filter") = py::none(), py::arg("bgr") = false,
             py::arg("grid") = py::none(), py::arg("power") = 1, py::arg("orientation") = true,
             py::arg("max_megapixels") = py::none(), py::arg("cell_counts") = false, py::kw_only(), py::arg("_jobs") = 1,
             histogramDoc.c_str())
        // histogram's, refusing a picture in `words`: the package's, or the tool's ("tool", or
        // "model" for a model's border) for a command that must say what the tool says. Private, so
        // that the public signature is the option descriptions'.
        .def("_histogram", &checkedHistogram, py::arg("picture"), py::arg("border") = py::none(),
             py::arg("normalize") = false, py::arg("filter") = py::none(), py::arg("bgr") = false,
             py::arg("grid") = py::none(), py::arg("power") = 1, py::arg("orientation") = true,
             py::arg("max_megapixels") = py::none(), py::arg("cell_counts") = false, py::arg("jobs") = 1,
             py::arg("words") = "package",
             "_histogram(self, picture, border=None, normalize=False, filter=None, bgr=False, grid=None, power=1, "
             "orientation=True, max_megapixels=None, cell_counts=False, jobs=1, words='package')\n--\n\n"
             "histogram's, its refusals in `words`: 'package', 'tool' or 'model' (a model's border).")
        .def(
            "maps",
            [](System& s, const py::object& picture, const py::object& bgr, const py::object& orientation,
               const py::object& maxMegapixels) {
                // Must stay ahead of computeMaps, which would dereference the null system of a
                // set.
                if (s.isSet)
                    raiseRefusal("maps are drawn for one joint histogram's terms, not for a set of them");
                const py::object compiled = compiledPicture(picture);
                const bool reversed = flagOf(bgr, "bgr");
                const bool turned = flagOf(orientation, "orientation");
                return computeMaps(s, compiled, reversed, turned, check("megapixels")(maxMegapixels));
            },
            py::arg("picture"), py::arg("bgr") = false, py::arg("orientation") = true,
            py::arg("max_megapixels") = py::none(), mapsDoc.c_str());
    // The two functions below have no docstring of their own, so pybind11's generated signature
    // serves as their documentation.
    options.enable_function_signatures();
    module.def("_refuse_cell_counts", &refuseCellCounts, py::arg("counts"), py::arg("grid_given"),
               py::arg("normalized"));
    module.def("_library_seconds", &librarySeconds, py::arg("system"), py::arg("picture"), py::arg("border"),
               py::arg("repeats"));
}

} // namespace binding
