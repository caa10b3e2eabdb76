/*
 * Counts a picture through the library and gives the result to Python as a read-only Histogram
 * with key arithmetic, line formats and comparison measures. Loading and counting run inside one
 * LibraryCall, and a failure is raised only after that block has closed. Methods that take a key
 * go through placeOf, which checks it against keyCount and finds its joint histogram; cell and
 * digits then follow by division and remainder. Key sizes are Python integers where a grid could
 * push them past 64 bits. The key and value arrays are cached at first reading, so the counted
 * data must not change afterwards.
 */
#include "histogram.h"

#include "errors.h"
#include "histogram_lines.h"
#include "library_call.h"
#include "package.h"

#include <libTESK/CImage.h>
#include <libTESK/CStatus.h>
#include <libTESK/CSystem.h>
#include <libTESK/CTeskComparison.h>

#include <pybind11/stl.h>

#include <QByteArray>
#include <QMap>

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>

#include <utility>

namespace py = pybind11;

namespace binding {

namespace {

// A line without the blanks at its end (the text form's last space, the end of line), as Python
// takes it. Formatting reads only the bins, so other Python threads run meanwhile and the
// library's lock is not taken.
template <typename Write>
std::string lineText(Write write)
{
    QByteArray line;
    {
        py::gil_scoped_release release;
        line = write();
    }
    // trimmed() cuts blanks at both ends, not just the last; a line is expected to start with its
    // label or first key.
    return line.trimmed().toStdString();
}

// Histograms of two specifications (or grids) share no meaning of their keys: a measure of them
// would be a number of no use (two disjoint histograms give chi-square its largest value), so
// they are refused.
template <typename Measure>
double compare(const Histogram& a, const Histogram& b, Measure measure)
{
    // Both fields must match: the same specification with grids of 2 and 4 puts a given key in
    // different cells. The check comes before the library is entered, so a refusal costs no call.
    if (a.specification != b.specification || a.grid != b.grid)
        raiseRefusal("histograms of " + a.keySpace() + " and of " + b.keySpace()
                     + " are not compared: their keys are different bins");
    double value = 0.0;
    {
        LibraryCall call;
        value = measure(a.tesk, b.tesk);
        call.lines();
    }
    return value;
}

} // namespace

// Takes over the counted histogram by moving it. `parts` starts empty, which the key methods read
// as one joint histogram; whoever builds the histogram of a set has to fill it in before keys are
// asked about.
Histogram::Histogram(CTesk tesk, std::vector<int> bins, int grid, std::string specification)
    : tesk(std::move(tesk)), bins(std::move(bins)), grid(grid), specification(std::move(specification))
{
}

std::string Histogram::keySpace() const
{
    // A specification S with grid 4 reads "S with a grid of 4"; grid 0 gives S alone.
    return grid > 0 ? specification + " with a grid of " + std::to_string(grid) : specification;
}

namespace {

// A new array of the histogram's keys or values, in key order, made read-only: the histogram is a
// result, and its arrays are given out again at every reading.
template <typename T, typename Read>
py::object readOnlyArray(const CTesk& tesk, Read read)
{
    py::array_t<T> result(py::ssize_t(tesk.histogram.size()));
    T* out = result.mutable_data();
    // Both arrays are filled by this same walk over the map in ascending key order, so index i of
    // the keys and index i of the values belong to one bin.
    for (auto it = tesk.histogram.cbegin(); it != tesk.histogram.cend(); ++it)
        *out++ = read(it);
    // Cleared only after filling: pybind11's mutable_data() throws for an array that is not
    // writeable.
    result.attr("flags").attr("writeable") = false;
    return std::move(result);
}

} // namespace

py::object Histogram::keys() const
{
    // A default py::object is null, which marks the array as not made yet. The test and the
    // assignment rely on the GIL being held, and the cached array would not follow a later change
    // to `tesk`.
    if (!keyArray)
        keyArray = readOnlyArray<qint64>(tesk, [](auto it) { return qint64(it.key()); });
    return keyArray;
}

py::object Histogram::values() const
{
    // Cached apart from the keys, so reading one array does not build the other.
    if (!valueArray)
        valueArray = readOnlyArray<double>(tesk, [](auto it) { return it.value(); });
    return valueArray;
}

std::string Histogram::text(const py::object& precisionObject) const
{
    // The precision is a Python object, so it is converted and checked here, before lineText
    // releases the GIL.
    const int precision = precisionOf(precisionObject);
    return lineText([&] { return tesk::textLine(tesk.histogram, precision); });
}

std::string Histogram::libsvm(int label, const py::object& precisionObject) const
{
    // Converted before lineText for the same reason as in text(); the label is already a plain
    // int.
    const int precision = precisionOf(precisionObject);
    return lineText([&] { return tesk::libSvmLine(tesk.histogram, label, precision); });
}

namespace {

// The picture loaded inside the border and counted by `count`, or the exception of what failed.
std::unique_ptr<CTesk> countedPicture(const Picture& picture, const Reading& reading, int border,
                                      const std::function<std::unique_ptr<CTesk>(const CImage&, CStatus*)>& count)
{
    // These stand outside the block because the library call fills them and the raising below
    // reads them after the call has ended.
    QString reason;
    QStringList lines;
    std::unique_ptr<CTesk> counted;
    CStatus status;
    bool tooLarge = false;
    {
        LibraryCall call;
        // A reference obtained from the call, so the image is used only inside this block.
        CImage& image = call.picture();
        // Counting runs only when the picture loaded; otherwise `counted` stays null, and reason
        // or status says what failed.
        if (loadInsideBorder(picture, reading, border, image, reason, tooLarge, status))
            counted = count(image, &status);
        lines = call.lines();
    }
    // Returns only when there is neither a reason nor a failing status, so a refused picture never
    // gets past this line.
    raiseOnFailure(reason, tooLarge, status, lines);
    // Catches a null result that came with no reason and an SC_OK status; callers may therefore
    // dereference what they get without testing it.
    if (!counted)
        raiseRefusal("the histogram was refused");
    return counted;
}

} // namespace

std::unique_ptr<CTesk> pictureHistogram(const CSystem& system, const Picture& picture, const Reading& reading,
                                        int border, const tesk::Treatment& treatment)
{
    // Capturing by reference is enough: countedPicture calls the function before it returns and
    // does not keep it.
    return countedPicture(picture, reading, border, [&](const CImage& image, CStatus* status) {
        return tesk::treatedHistogram(system, image, border, treatment, status);
    });
}

std::unique_ptr<CTesk> pictureSetHistogram(const CSystemSet& set, const Picture& picture, const Reading& reading,
                                           int border, double power)
{
    // Only the border and the power are passed on here, since the rest of the treatment is already
    // in the layout of the set.
    return countedPicture(picture, reading, border, [&](const CImage& image, CStatus* status) {
        return tesk::treatedSetHistogram(set, image, border, power, status);
    });
}

namespace {

// Python's integer arithmetic, for keys up to 2^63 and sizes beyond a 64-bit integer.
py::object pythonNumber(PyObject* result)
{
    // Python's number functions return null with an exception pending, which error_already_set
    // picks up. A result is a new reference, so it is stolen below rather than counted a second
    // time.
    if (!result)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object cells(const Histogram& h)
{
    // Widened before multiplying: a grid of 50000 has 2500000000 cells, more than an int holds.
    // Without a grid the answer is 1, so callers can multiply by it in either case.
    return h.grid > 0 ? py::object(py::int_(qint64(h.grid) * qint64(h.grid))) : py::int_(1);
}

py::object cellSize(const Histogram& h)
{
    if (!h.parts.empty())
        return py::none();   // each joint histogram of a set has cells of its own size
    // As NumPy's int64 product, which the package gave before.
    quint64 product = 1;
    // Unsigned multiplication wraps modulo 2^64, where signed overflow would be undefined. Bin
    // counts 4 and 3 give 12.
    for (int count : h.bins)
        product *= quint64(qint64(count));
    return py::int_(qint64(product));
}

py::object keyCount(const Histogram& h)
{
    if (!h.parts.empty()) {
        // Keys of a set stay within 2^31 - 1 (CSystemSet), so 64 bits hold them.
        const Histogram::KeyPart& last = h.parts.back();
        // The last part ends the key range. With a grid of 2 and parts whose cells span 12 and 5
        // keys, the second starts at 12 * 4 = 48 and the size is 48 + 5 * 4 = 68.
        return py::int_(last.offset + last.cellKeys * cells(h).cast<qint64>());
    }
    return pythonNumber(PyNumber_Multiply(cellSize(h).ptr(), cells(h).ptr()));
}

// The key as a Python int inside 0 .. size - 1; TypeError or ValueError naming it.
py::object checkedKey(const Histogram& h, const py::object& keyObject)
{
    // The bounds are -2^63 and 2^63, put together from Python integers because 2^63 does not fit a
    // signed 64-bit value. This step settles that the key is a whole number; the range of this
    // histogram is tested next.
    const py::object key = check("whole")(keyObject, "a key", py::arg("lowest") = py::int_(-1) * py::int_(INT64_MAX) - py::int_(1),
                                          py::arg("highest") = py::int_(INT64_MAX) + py::int_(1));
    const py::object size = keyCount(h);
    // With a size of 12, keys 0 to 11 pass and 12 is refused with "a key lies in 0 .. 11, not 12".
    if (key < py::int_(0) || key >= size)
        throw py::value_error("a key lies in 0 .. " + std::string(py::str(size - py::int_(1))) + ", not "
                              + std::string(py::str(key)));
    return key;
}

// The joint histogram of a set a checked key lies in (0 for one joint histogram), the key within
// it, and the keys one of its cells spans.
struct Place
{
    size_t part;
    py::object key;
    py::object cellKeys;
    // Points into the Histogram, so a Place must not outlive it.
    const std::vector<int>* bins;
};

Place placeOf(const Histogram& h, const py::object& keyObject)
{
    const py::object key = checkedKey(h, keyObject);
    if (h.parts.empty())
        return {0, key, cellSize(h), &h.bins};
    const qint64 value = key.cast<qint64>();
    size_t part = h.parts.size() - 1;
    // Searches from the last part down to the first offset not above the key: with offsets 0 and
    // 48, key 50 gives part 1 and key 2 within it. The loop has no bound of its own; it ends
    // because checkedKey refused negative keys and the first offset is taken to be 0.
    while (h.parts[part].offset > value)
        --part;
    const Histogram::KeyPart& found = h.parts[part];
    return {part, py::int_(value - found.offset), py::int_(found.cellKeys), &found.bins};
}

const Histogram& otherHistogram(const py::object& other)
{
    // Tests the Python type only. An instance made without __init__ passes here and is refused by
    // the cast below, through the class's caster. The reference returned is valid while `other`
    // lives.
    if (!py::isinstance<Histogram>(other))
        throw py::type_error("compared with a tesk.Histogram, not "
                             + std::string(py::str(py::type::of(other).attr("__name__"))));
    return other.cast<const Histogram&>();
}

template <typename Measure>
auto measureOf(Measure measure)
{
    // `other` is taken as a plain object so that a wrong type gets the message of otherHistogram
    // instead of pybind11's listing of signatures.
    return [measure](const Histogram& a, const py::object& other) { return compare(a, otherHistogram(other), measure); };
}

} // namespace

void defineHistogram(py::module_& module)
{
    py::options options;
    // The setting lasts as long as `options`, that is, for every definition in this function.
    options.disable_function_signatures();   // the docstrings carry them, so inspect reads them
    py::class_<Histogram> histogram(module, "Histogram", R"(The joint histogram of one picture: occupied bins in ascending key order.

A key is a mixed-radix number whose least significant digit is the first term's bin index;
bins(key) gives the digits back. A grid histogram holds the N x N cells' histograms one after
the other: key = cell * cell_size + the key within the cell, cells numbered row by row. A set's
histogram ("A ; B") holds its joint histograms one after the other, each laid out so (part,
cell and bins of a key tell them apart; its cell_size is None). Read-only: a histogram is made by System.histogram.)");
    publicName(histogram, "tesk.Histogram");
    histogram
        .def_property_readonly("keys", &Histogram::keys, "The occupied keys, int64, ascending.")
        .def_property_readonly("values", &Histogram::values,
                               "The bin values in key order, float64: counts, or fractions after normalising.")
        .def_property_readonly("pixel_count", [](const Histogram& h) { return h.tesk.pixelCount; },
                               "The number of pixels counted (inside the border).")
        .def_property_readonly("max_value", [](const Histogram& h) { return h.tesk.maxValue; },
                               "The largest count reached while counting (-1.0 when none), kept by normalising.")
        .def_property_readonly("bin_counts", [](const Histogram& h) { return py::tuple(py::cast(h.bins)); },
                               "The number of bins of each term, in specification order.")
        .def_property_readonly("grid",
                               [](const Histogram& h) -> py::object {
                                   // Both branches are turned into py::object because the
                                   // conditional operator needs one common type.
                                   return h.grid > 0 ? py::object(py::int_(h.grid)) : py::object(py::none());
                               },
                               "The cells across of a grid histogram; None for one histogram of the whole interior.")
        .def_property_readonly("cell_size", &cellSize,
                               "The keys one cell spans: the product of the bin counts; None for a set.")
        .def_property_readonly("size", &keyCount,
                               "The number of possible keys: the cell size, times the number of cells of a grid;\n"
                               "for a set, the sum of its joint histograms' sizes.")
        .def("__len__", [](const Histogram& h) { return h.tesk.histogram.size(); }, "__len__(self, /)\n--\n\n")
        .def("__repr__",
             [](const Histogram& h) {
                 // Python's own str.format does the work, so a key count beyond 64 bits prints in
                 // full.
                 return py::str("<tesk.Histogram {} of {} bins, {:g} pixels>")
                     .format(h.tesk.histogram.size(), keyCount(h), h.tesk.pixelCount);
             },
             "__repr__(self, /)\n--\n\n")
        .def("part",
             [](const Histogram& h, const py::object& key) { return placeOf(h, key).part; }, py::arg("key"),
             "part(self, key)\n--\n\nThe joint histogram of a set a key belongs to, from 0; 0 for one joint histogram.")
        .def("cell",
             [](const Histogram& h, const py::object& key) {
                 const Place place = placeOf(h, key);
                 // With 12 keys to a cell, key 30 lies in cell 2. Without a grid the key is below
                 // the cell size, which gives 0.
                 return pythonNumber(PyNumber_FloorDivide(place.key.ptr(), place.cellKeys.ptr()));
             },
             py::arg("key"),
             "cell(self, key)\n--\n\nThe cell (row-major) a key of a grid histogram belongs to, within its joint "
             "histogram;\n0 without a grid.")
        .def("bins",
             [](const Histogram& h, const py::object& keyObject) {
                 const Place place = placeOf(h, keyObject);
                 const std::vector<int>& bins = *place.bins;
                 // Drops the cell first, then peels digits off from the first term on. With bin
                 // counts 4 and 3, key 30 becomes 30 % 12 = 6; 6 % 4 = 2 is the first digit, 6 / 4
                 // = 1 is left, and 1 % 3 = 1 is the second, so the result is (2, 1).
                 py::object key = pythonNumber(PyNumber_Remainder(place.key.ptr(), place.cellKeys.ptr()));
                 py::tuple digits(bins.size());
                 for (size_t i = 0; i < bins.size(); ++i) {
                     const py::int_ count(bins[i]);
                     digits[i] = pythonNumber(PyNumber_Remainder(key.ptr(), count.ptr()));
                     key = pythonNumber(PyNumber_FloorDivide(key.ptr(), count.ptr()));
                 }
                 return digits;
             },
             py::arg("key"),
             "bins(self, key)\n--\n\nThe bin index of each term for `key` (within its cell), in specification order;\n"
             "for a set, of the terms of the joint histogram it belongs to (part).")
        .def("to_dict",
             [](const Histogram& h) {
                 py::dict result;
                 // Python dicts keep insertion order, so this walk is what puts the keys in
                 // ascending order.
                 for (auto it = h.tesk.histogram.cbegin(); it != h.tesk.histogram.cend(); ++it)
                     result[py::int_(qint64(it.key()))] = py::float_(it.value());
                 return result;
             },
             "to_dict(self)\n--\n\n{key: value} in key order.")
        .def("to_sparse",
             [](const Histogram& h) {
                 // Imported at the call, so SciPy is needed only by those who ask for a sparse
                 // row.
                 const py::module_ numpy = py::module_::import("numpy");
                 const py::object csr = py::module_::import("scipy.sparse").attr("csr_matrix");
                 // CSR row pointers: the single row runs from entry 0 to the number of occupied
                 // bins.
                 const py::object rows = numpy.attr("array")(py::make_tuple(0, h.tesk.histogram.size()));
                 return csr(py::make_tuple(h.values().attr("copy")(), h.keys().attr("astype")(numpy.attr("int32")), rows),
                            py::arg("shape") = py::make_tuple(1, keyCount(h)));
             },
             "to_sparse(self)\n--\n\nA 1 x size scipy.sparse CSR row.")
        .def("to_text", &Histogram::text, py::arg("precision") = tesk::exactDigits,
             "to_text(self, precision=17)\n--\n\nThe library's text form, \"key:value\" for every bin, values in "
             "`precision`\nsignificant digits (1 to 17; 17 gives every value exactly), as tesk histogram\n"
             "--precision writes it.")
        .def("to_libsvm",
             [](const Histogram& h, const py::object& label, const py::object& precision) {
                 // The lower bound is given explicitly so that negative labels, such as -1 for a
                 // two-class problem, are accepted.
                 const int checked = check("whole")(label, "label", py::arg("lowest") = py::int_(INT_MIN)).cast<int>();
                 return h.libsvm(checked, precision);
             },
             py::arg("label") = 0, py::arg("precision") = tesk::exactDigits,
             "to_libsvm(self, label=0, precision=17)\n--\n\nOne LibSVM data line: the label, then index:value for "
             "every bin, the index\nbeing the key itself; values in `precision` significant digits as to_text.")
        .def_readonly("specification", &Histogram::specification,
                      "The canonical specification of the System that made it; only histograms of one\n"
                      "specification and grid are compared.")
        // Every measure raises ValueError for histograms of two specifications or grids, whose keys
        // mean different bins.
        .def("intersection", measureOf(&CTeskComparison::intersection), py::arg("other"),
             "intersection(self, other)\n--\n\nSum of min(a, b) over the keys: a similarity, larger is nearer.")
        .def("chi_square", measureOf(&CTeskComparison::chiSquare), py::arg("other"),
             "chi_square(self, other)\n--\n\nSymmetric chi-square distance: sum of (a - b)^2 / (a + b).")
        .def("hellinger", measureOf(&CTeskComparison::hellinger), py::arg("other"),
             "hellinger(self, other)\n--\n\nHellinger distance of two histograms that sum to 1 (normalise first).")
        .def("l1", measureOf(&CTeskComparison::l1), py::arg("other"),
             "l1(self, other)\n--\n\nSum of |a - b| over the keys.");
}

} // namespace binding
