// The compiled half of the Python package: converts Python values to the library's and back, and
// calls the library. Nothing is computed here.
//
// Threads: the library is used from one thread at a time and writes its diagnostics to the
// process-wide aout. Every entry into it (destructors of its objects included) goes through
// LibraryCall: release the GIL, take the one lock, call, take what the library wrote to aout,
// release the lock, take the GIL back. Always that order, so no thread waits for the lock while
// holding the GIL, and other Python threads run while the library computes. LibSVM, which keeps
// process-wide state of its own (its random numbers, the locale it sets while loading), is entered
// the same way.
//
// Files are read by the tool's own reader and model files by the tool's own model code, so that a
// path gives here what it gives the tool.
#include "bin_power.h"
#include "direct_picture_codecs.h"
#include "folder_listing.h"
#include "libsvm_models.h"
#include "memory_bound.h"
#include "model_file.h"
#include "pictures.h"

#include <libTESK/CDescriptor.h>
#include <libTESK/CDescriptorList.h>
#include <libTESK/CImage.h>
#include <libTESK/CMatrix.h>
#include <libTESK/CRangeFit.h>
#include <libTESK/CSpecification.h>
#include <libTESK/CSystem.h>
#include <libTESK/CTesk.h>
#include <libTESK/CTeskComparison.h>
#include <libTESK/CTeskGrid.h>
#include <libTESK/global.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <QFile>
#include <QString>
#include <QStringList>
#include <QTextStream>
#include <QtGlobal>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace py = pybind11;

namespace {

std::mutex& libraryMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Where aout writes while the package is loaded. Switching aout between a string and a device
// on every call costs Qt a few hundred bytes of connection bookkeeping each time, so aout is
// pointed here once, at import, and the text is taken and cleared by each call.
QString& librarySink()
{
    static QString text;
    return text;
}

void takeLibraryStream()
{
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(libraryMutex());
    aout.flush();
    aout.setString(&librarySink(), QIODevice::ReadWrite);
}

// The scope of one entry into the library. Declared as a local; its members are constructed in
// the order of the comment at the top of this file and destroyed in the reverse order.
class LibraryCall
{
public:
    LibraryCall() : lock(libraryMutex()) { librarySink().clear(); }
    ~LibraryCall() { finish(); }
    LibraryCall(const LibraryCall&) = delete;
    LibraryCall& operator=(const LibraryCall&) = delete;

    // The picture of this call, in the library's layout. One image serves every call, so that a
    // picture of the size of the last one is copied into a block that is already there rather than
    // into fresh pages: for a 1024 x 1024 RGB array that is a good part of what the package adds.
    // It holds the last picture's pixels (3 bytes a pixel at most) until the next call. Only valid
    // while the call holds the lock.
    CImage& picture()
    {
        static CImage* const image = new CImage();   // never destroyed: calls may come at exit
        return *image;
    }

    // What the library wrote, cut into lines; the last one may lack its end of line
    // ("ERROR: Image type not supported!" has none).
    QStringList lines()
    {
        finish();
        QStringList result;
        for (const QString& line : text.split(QLatin1Char('\n')))
            if (!line.trimmed().isEmpty())
                result << line.trimmed();
        return result;
    }

private:
    void finish()
    {
        if (finished)
            return;
        finished = true;
        aout.flush();
        aout.reset();   // a call that changed the stream's format leaves no trace in the next
        text.swap(librarySink());
        librarySink().clear();
    }

    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock;
    QString text;
    bool finished = false;
};

[[noreturn]] void raiseMemoryError(const std::string& message)
{
    PyErr_SetString(PyExc_MemoryError, message.c_str());
    throw py::error_already_set();
}

// Turns the library's ERROR lines into one exception; called with the GIL held. Running out of
// memory anywhere makes it a MemoryError.
void raiseOnErrors(const QStringList& lines)
{
    QStringList errors;
    bool memory = false;
    for (const QString& line : lines) {
        // The unterminated "Image type not supported!" may have the next message on its line.
        qsizetype at = line.indexOf(QLatin1String("ERROR: "));
        while (at >= 0) {
            const qsizetype next = line.indexOf(QLatin1String("ERROR: "), at + 7);
            QString message = line.mid(at + 7, next < 0 ? -1 : next - at - 7).trimmed();
            memory = memory || message.contains(QLatin1String("Out of memory"));
            // In the tool's words: no full stop, lower case unless the word is in capitals.
            while (message.endsWith(QLatin1Char('.')) || message.endsWith(QLatin1Char('!')))
                message = message.chopped(1).trimmed();
            if (message.size() >= 2 && message[0].isUpper() && message[1].isLower())
                message[0] = message[0].toLower();
            errors << message;
            at = next;
        }
    }
    if (errors.isEmpty())
        return;
    const std::string message = errors.join(QStringLiteral("; ")).toStdString();
    if (memory)
        raiseMemoryError(message);
    throw py::value_error(message);
}

// A picture as given from Python: a path, or a uint8 array whose buffer is read in place.
struct Picture
{
    QString path;
    py::object keep;   // the array, alive while its bytes are read
    const unsigned char* bytes = nullptr;
    int width = 0;
    int height = 0;
    PixelOrder order = PO_GRAY;
    qptrdiff rowStride = 0;
    qptrdiff pixelStride = 0;
    qptrdiff channelStride = 0;

    bool isPath() const { return !bytes; }
};

std::string shapeText(const py::array& array)
{
    std::string text = "(";
    for (py::ssize_t i = 0; i < array.ndim(); ++i)
        text += (i ? ", " : "") + std::to_string(array.shape(i));
    return text + (array.ndim() == 1 ? ",)" : ")");
}

// A path from Python (str, bytes or os.PathLike) as the tool holds names: by the bytes os.fsencode
// gives, so that a name that is not UTF-8 (a str with surrogate escapes) stays the same name.
QString pathOf(const py::object& path)
{
    const py::bytes bytes = py::module_::import("os").attr("fsencode")(path);
    return tesk::nameFromBytes(QByteArray::fromStdString(std::string(bytes)));
}

// A name for Python: the bytes os.fsdecode makes the same str of.
py::bytes bytesFor(const QString& name)
{
    const QByteArray bytes = tesk::bytesOfName(name);
    return py::bytes(bytes.constData(), size_t(bytes.size()));
}

// Text for a message: names that are not UTF-8 with their bytes as \xHH, as the tool writes them.
std::string messageText(const QString& text)
{
    return tesk::shownName(text).toStdString();
}

// Checks everything about a picture before the library is entered.
Picture takePicture(const py::object& object, bool bgr)
{
    Picture picture;
    if (py::isinstance<py::str>(object) || py::isinstance<py::bytes>(object)) {
        picture.path = pathOf(object);
        if (picture.path.isEmpty())
            throw py::value_error("a picture path must not be empty");
        return picture;
    }
    if (!py::isinstance<py::array>(object))
        throw py::type_error("a picture is a uint8 NumPy array (H x W, H x W x 3 or H x W x 4), a PIL image "
                             "or a path, not " + std::string(py::str(py::type::of(object).attr("__name__"))));
    py::array array = py::reinterpret_borrow<py::array>(object);
    if (array.dtype().kind() != 'u' || array.dtype().itemsize() != 1)
        throw py::type_error("a picture array must have dtype uint8, not " + std::string(py::str(array.dtype())));
    const py::ssize_t ndim = array.ndim();
    const py::ssize_t channels = ndim == 3 ? array.shape(2) : 1;
    if ((ndim != 2 && ndim != 3) || (ndim == 3 && channels != 3 && channels != 4))
        throw py::value_error("a picture array must be H x W (grey), H x W x 3 (RGB) or H x W x 4 (alpha "
                              "dropped), not of shape " + shapeText(array));
    if (array.shape(0) == 0 || array.shape(1) == 0)
        throw py::value_error("a picture array must not be empty, not of shape " + shapeText(array));
    const py::ssize_t bytes = array.shape(0) * array.shape(1) * (channels == 1 ? 1 : 3);
    if (array.shape(0) > INT_MAX || array.shape(1) > INT_MAX || bytes > INT_MAX)
        throw py::value_error("a picture array of shape " + shapeText(array) + " is too large (at most "
                              "2147483647 bytes of pixels)");
    picture.keep = array;
    picture.bytes = static_cast<const unsigned char*>(array.data());
    picture.height = int(array.shape(0));
    picture.width = int(array.shape(1));
    picture.rowStride = array.strides(0);
    picture.pixelStride = array.strides(1);
    picture.channelStride = ndim == 3 ? array.strides(2) : 0;
    if (channels == 1)
        picture.order = PO_GRAY;
    else if (channels == 3)
        picture.order = bgr ? PO_BGR : PO_RGB;
    else
        picture.order = bgr ? PO_BGRA : PO_RGBA;
    return picture;
}

// What Qt's decoders complain of through Qt's message handler while a file is read, for the
// reason of its failure. The handler is process-wide, so it is replaced only for the reading and
// only inside a LibraryCall. Standard error, where libpng writes its own errors, is left alone: it
// belongs to every thread of the process.
class DecoderComplaints
{
public:
    DecoderComplaints()
    {
        take();   // what reached the handler after the last reading ended
        previous = qInstallMessageHandler(&collect);
    }
    ~DecoderComplaints() { qInstallMessageHandler(previous); }
    DecoderComplaints(const DecoderComplaints&) = delete;
    DecoderComplaints& operator=(const DecoderComplaints&) = delete;

    QStringList take()
    {
        std::lock_guard<std::mutex> guard(store().mutex);
        QStringList taken;
        taken.swap(store().messages);
        return taken;
    }

private:
    // Qt code on a thread that does not go through the package may report meanwhile too.
    struct Store
    {
        std::mutex mutex;
        QStringList messages;
    };
    static Store& store()
    {
        static Store instance;
        return instance;
    }
    static void collect(QtMsgType, const QMessageLogContext&, const QString& message)
    {
        std::lock_guard<std::mutex> guard(store().mutex);
        store().messages << message.trimmed();
    }

    QtMessageHandler previous = nullptr;
};

// How a picture is read: its orientation, and the bound on its size by the tool's rule
// (memory_bound.h), by max_megapixels or else by the memory available when the picture is read.
struct Reading
{
    bool orientation = true;
    double maxMegapixels = 0.0;   // 0: by memory
    qint64 bytesPerPixel = 0;     // of the computation (CSpecification::bytesPerPixel); 0: no bound by memory
    int jobs = 1;                 // pictures computed at once, each with its share of the memory
};

Reading readingOf(bool orientation, double maxMegapixels = 0.0, qint64 bytesPerPixel = 0, int jobs = 1)
{
    return {orientation, maxMegapixels, bytesPerPixel, jobs};
}

// max_megapixels as given from Python: None for the bound by memory (0), or a number above 0.
double maxMegapixelsOf(const py::object& value)
{
    if (value.is_none())
        return 0.0;
    if (py::isinstance<py::bool_>(value) || !(py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value)))
        throw py::type_error("max_megapixels is a number of millions of pixels or None, not "
                             + std::string(py::repr(value)));
    const double megapixels = value.cast<double>();
    if (!std::isfinite(megapixels) || !(megapixels > 0.0))
        throw py::value_error("max_megapixels needs a number above 0, not " + std::string(py::repr(value)));
    return megapixels;
}

// The memory available, for the bound on a picture's size. Reading it costs tens of microseconds, as
// much as the histogram of a small picture, so a figure read less than a second ago serves a
// picture that needs less than a quarter of it.
qint64 availableMemory(double needed)
{
    static std::mutex mutex;
    static qint64 available = -1;
    static std::chrono::steady_clock::time_point readAt;
    std::lock_guard<std::mutex> guard(mutex);
    const auto now = std::chrono::steady_clock::now();
    if (available <= 0 || now - readAt > std::chrono::seconds(1) || needed > double(available) / 4) {
        available = tesk::availableMemory();
        readAt = now;
    }
    return available;
}

// The picture in the library's layout; false with the reason when it cannot be had, and `tooLarge`
// set when the bound on its size refused it, before anything was allocated for its pixels. Inside
// a LibraryCall.
bool loadPicture(const Picture& picture, const Reading& how, CImage& image, QString& reason, bool& tooLarge)
{
    tesk::MemoryBound bound;
    bound.maxMegapixels = how.maxMegapixels;
    bound.bytesPerPixel = how.bytesPerPixel;
    bound.jobs = how.jobs;
    const tesk::SizeCheck check = tesk::sizeCheck(bound, &availableMemory, tesk::BoundWording::Package);
    tooLarge = false;
    tesk::PictureReading reading;
    reading.orientation = how.orientation;
    if (check)
        reading.check = [&check, &tooLarge](qint64 width, qint64 height, int channels, qint64 decoderBytes) {
            const QString refusal = check(width, height, channels, decoderBytes);
            tooLarge = !refusal.isEmpty();
            return refusal;
        };
    if (!picture.isPath() && check) {
        // An array may view far fewer bytes than it spans (a zero stride): its shape is what counts.
        reason = check(picture.width, picture.height, picture.order == PO_GRAY ? 1 : 3, 0);
        tooLarge = !reason.isEmpty();
        if (tooLarge)
            return false;
    }
    if (picture.isPath()) {
        bool loaded = false;
        QStringList complaints;
        {
            DecoderComplaints decoders;
            loaded = tesk::loadPicture(picture.path, reading, image, reason);
            complaints = decoders.take();
        }
        if (!loaded) {
            complaints.removeAll(QString());
            if (!complaints.isEmpty())
                reason += QStringLiteral(" (%1)").arg(complaints.join(QStringLiteral("; ")));
            reason = picture.path + QStringLiteral(": ") + reason;
        }
        return loaded;
    }
    if (!CImage::fromBuffer(picture.bytes, picture.width, picture.height, picture.order, picture.rowStride,
                            picture.pixelStride, picture.channelStride, &image)) {
        reason = QStringLiteral("the picture could not be copied");
        return false;
    }
    return true;
}

void raiseReason(const QString& reason, bool tooLarge = false)
{
    if (tooLarge || reason.contains(QLatin1String("no memory")) || reason.contains(QLatin1String("Out of memory")))
        raiseMemoryError(messageText(reason));
    throw py::value_error(messageText(reason));
}

class System
{
public:
    explicit System(const std::string& text)
    {
        QString reason;
        CSystem* created = nullptr;
        {
            LibraryCall call;
            const CSpecification parsed = CSpecification::parse(QString::fromStdString(text));
            if (parsed.isValid()) {
                created = parsed.createSystem();
                border = parsed.border();
                bytesPerPixel = parsed.bytesPerPixel();
                canonical = parsed.canonicalText().toStdString();
                for (const CSpecificationTerm& term : parsed.terms()) {
                    terms.push_back({term.name.toStdString(), term.scale, term.bins, term.min, term.max});
                    bins.push_back(term.bins);
                }
            } else {
                reason = parsed.error();
            }
            call.lines();
        }
        if (!reason.isEmpty())
            throw py::value_error(reason.toStdString());
        if (!created)
            raiseMemoryError("the specification could not be built: out of memory");
        system.reset(created);
    }
    ~System()
    {
        if (!system)
            return;
        LibraryCall call;
        system.reset();
    }
    System(const System&) = delete;
    System& operator=(const System&) = delete;

    struct Term
    {
        std::string name;
        double scale;
        int bins;
        double min;
        double max;
    };

    std::unique_ptr<CSystem> system;
    int border = 0;
    qint64 bytesPerPixel = 0;   // what a pixel takes while it is computed, for the bound on a picture's size
    std::string canonical;
    std::vector<Term> terms;
    std::vector<int> bins;
};

void checkBorder(int border)
{
    if (border < 0)
        throw py::value_error("the border must not be negative, not " + std::to_string(border));
}

// An argument that must be a Python int (bool is not one), in `lowest` .. INT_MAX; with the GIL.
// The package checks its arguments before they come here; these checks keep pybind11's
// conversion errors, which do not say which argument, from reaching a caller of the module.
int wholeArgument(const py::object& object, const char* name, long long lowest)
{
    if (!py::isinstance<py::int_>(object) || py::isinstance<py::bool_>(object))
        throw py::type_error(std::string(name) + " is a whole number, not " + std::string(py::repr(object)));
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(object.ptr(), &overflow);
    if (lowest == 0 && (overflow < 0 || (overflow == 0 && value < 0)))
        throw py::value_error(std::string(name) + " must not be negative, not " + std::string(py::str(object)));
    if (overflow != 0 || value < lowest || value > INT_MAX)
        throw py::value_error(std::string(name) + " is a whole number from " + std::to_string(lowest) + " to "
                              + std::to_string(INT_MAX) + ", not " + std::string(py::str(object)));
    return int(value);
}

// An argument that must be a real number (not bool, not a string); with the GIL.
double numberArgument(const py::object& object, const char* name)
{
    if (py::isinstance<py::bool_>(object) || !PyNumber_Check(object.ptr()) || PyComplex_Check(object.ptr()))
        throw py::type_error(std::string(name) + " is a number, not " + std::string(py::repr(object)));
    const double value = PyFloat_AsDouble(object.ptr());
    if (value == -1.0 && PyErr_Occurred()) {
        // An int beyond a double is out of range, as the package says of any other.
        PyErr_Clear();
        throw py::value_error(std::string(name) + " is out of range, not " + std::string(py::repr(object)));
    }
    return value;
}

// The border a caller gave, or `fallback` for None; checked with the GIL held.
int borderOf(const py::object& borderObject, int fallback)
{
    if (borderObject.is_none())
        return fallback;
    return wholeArgument(borderObject, "the border", 0);
}

bool insideBorder(const CImage& image, int border, QString& reason)
{
    if (qint64(image.width) <= 2 * qint64(border) || qint64(image.height) <= 2 * qint64(border)) {
        reason = QStringLiteral("%1x%2 pixels leave nothing inside a border of %3")
                     .arg(image.width).arg(image.height).arg(border);
        return false;
    }
    return true;
}

bool hasErrorLine(const QStringList& lines)
{
    for (const QString& line : lines)
        if (line.contains(QLatin1String("ERROR: ")))
            return true;
    return false;
}

// What is done to a picture's counts, in the tool's order: thinning first (its fraction is of the
// counted pixels), then dividing by them, then raising every bin to the power. A grid of N >= 1
// cells across counts N x N cells instead, each divided by its own pixels.
struct Treatment
{
    int border = 0;
    bool normalize = false;
    bool thin = false;
    double fraction = 0.0;
    int grid = 0;
    double power = 1.0;
};

// The treated histogram of an image; inside a LibraryCall. Null when the library refused (its line
// is on aout, or it counted nothing) or, with `noMemory` set, when memory ran out. Thinning may leave
// no bin at all: that is the picture's result, as the tool writes it, not a refusal.
std::unique_ptr<CTesk> countImage(const CSystem& system, const CImage& image, const Treatment& treatment,
                                  bool& noMemory)
{
    std::unique_ptr<CTesk> tesk;
    noMemory = false;
    if (treatment.grid > 0) {
        const std::unique_ptr<CTeskGrid> grid(CTeskGrid::compute(system, image, treatment.border, treatment.grid));
        noMemory = !grid;
        if (grid && !grid->cells.isEmpty())
            tesk = std::make_unique<CTesk>(grid->concatenated());
        if (tesk && tesk->histogram.isEmpty())
            tesk.reset();
    } else {
        tesk.reset(system.computeHistogram(image, treatment.border));
        noMemory = !tesk;
        if (tesk && tesk->histogram.isEmpty())
            tesk.reset();
        // Thinning compares with counts, so it comes before dividing them.
        if (tesk && treatment.thin)
            tesk->filter(treatment.fraction);
        if (tesk && treatment.normalize)
            tesk->normalize();
    }
    if (tesk && treatment.power != 1.0)
        for (double& value : tesk->histogram)
            value = tesk::raised(value, treatment.power);
    return tesk;
}

// The stream's default six significant digits would write a count of 1048576 as 1.04858e+06.
constexpr int exactDigits = 17;

class Histogram
{
public:
    Histogram(CTesk tesk, std::vector<int> bins, int grid, std::string specification)
        : tesk(std::move(tesk)), bins(std::move(bins)), grid(grid), specification(std::move(specification))
    {
    }

    CTesk tesk;
    std::vector<int> bins;
    int grid;                    // cells across, 0 for the whole interior
    std::string specification;   // canonical, of the system that counted it

    // The specification, and the grid when there is one: what the keys mean.
    std::string keySpace() const
    {
        return grid > 0 ? specification + " with a grid of " + std::to_string(grid) : specification;
    }

    py::array_t<qint64> keys() const
    {
        py::array_t<qint64> result(py::ssize_t(tesk.histogram.size()));
        auto out = result.mutable_unchecked<1>();
        py::ssize_t i = 0;
        for (auto it = tesk.histogram.cbegin(); it != tesk.histogram.cend(); ++it)
            out(i++) = it.key();
        return result;
    }
    py::array_t<double> values() const
    {
        py::array_t<double> result(py::ssize_t(tesk.histogram.size()));
        auto out = result.mutable_unchecked<1>();
        py::ssize_t i = 0;
        for (auto it = tesk.histogram.cbegin(); it != tesk.histogram.cend(); ++it)
            out(i++) = it.value();
        return result;
    }

    std::string text()
    {
        QString line;
        {
            LibraryCall call;
            QTextStream stream(&line);
            stream.setRealNumberPrecision(exactDigits);
            tesk.serialize(stream);
            stream.flush();
            call.lines();
        }
        return line.trimmed().toStdString();
    }

    // LibSVM's data format, as the tool writes it: the label, then index:value from the
    // library's node array.
    std::string libsvm(int label)
    {
        QString line;
        bool ok = false;
        {
            LibraryCall call;
            CSvmNode* nodes = tesk.getLibSvmVector();
            ok = nodes != nullptr;
            if (ok) {
                QTextStream stream(&line);
                stream.setRealNumberPrecision(exactDigits);
                stream << label;
                for (const CSvmNode* node = nodes; node->index != -1; ++node)
                    stream << ' ' << node->index << ':' << node->value;
                stream.flush();
                std::free(nodes);
            }
            call.lines();
        }
        if (!ok)
            raiseMemoryError("no memory for the LibSVM nodes");
        return line.toStdString();
    }
};

// Histograms of two specifications (or grids) share no meaning of their keys: a measure of them
// would be a number of no use (two disjoint histograms give chi-square its largest value), so
// they are refused.
template <typename Measure>
double compare(const Histogram& a, const Histogram& b, Measure measure)
{
    if (a.specification != b.specification || a.grid != b.grid)
        throw py::value_error("histograms of " + a.keySpace() + " and of " + b.keySpace()
                              + " are not compared: their keys are different bins");
    double value = 0.0;
    {
        LibraryCall call;
        value = measure(a.tesk, b.tesk);
        call.lines();
    }
    return value;
}

// The picture's treated histogram, or the exception; every argument is checked before.
std::unique_ptr<CTesk> treatedHistogram(const CSystem& system, const Picture& picture, const Reading& reading,
                                        const Treatment& treatment)
{
    QString reason;
    QStringList lines;
    std::unique_ptr<CTesk> tesk;
    bool noMemory = false;
    bool tooLarge = false;
    {
        LibraryCall call;
        CImage& image = call.picture();
        if (loadPicture(picture, reading, image, reason, tooLarge) && insideBorder(image, treatment.border, reason))
            tesk = countImage(system, image, treatment, noMemory);
        lines = call.lines();
    }
    if (!reason.isEmpty())
        raiseReason(reason, tooLarge);
    raiseOnErrors(lines);
    if (!tesk && noMemory)
        raiseMemoryError("no memory for the histogram");
    if (!tesk)
        throw py::value_error("the histogram was refused");
    return tesk;
}

double positivePower(const py::object& powerObject)
{
    const double power = numberArgument(powerObject, "power");
    if (!std::isfinite(power) || !(power > 0.0))
        throw py::value_error("power needs a finite number above 0, not " + std::string(py::str(powerObject)));
    return power;
}

int gridOf(const py::object& gridObject)
{
    if (gridObject.is_none())
        return 0;
    return wholeArgument(gridObject, "the grid", 1);
}

std::unique_ptr<Histogram> computeHistogram(System& system, const py::object& object, const py::object& borderObject,
                                            bool normalize, const py::object& filterObject, bool bgr,
                                            const py::object& gridObject, const py::object& powerObject,
                                            bool orientation, const py::object& maxMegapixelsObject, int jobs)
{
    const Picture picture = takePicture(object, bgr);
    Treatment treatment;
    treatment.border = borderOf(borderObject, system.border);
    treatment.normalize = normalize;
    treatment.grid = gridOf(gridObject);
    treatment.power = positivePower(powerObject);
    treatment.thin = !filterObject.is_none();
    if (treatment.thin) {
        treatment.fraction = numberArgument(filterObject, "filter");
        if (!(treatment.fraction >= 0.0 && treatment.fraction <= 1.0))
            throw py::value_error("filter needs a fraction from 0 to 1, not " + std::string(py::str(filterObject)));
        if (treatment.grid > 0)
            throw py::value_error("filter does not go with a grid, whose cells are normalised");
    }
    const Reading reading = readingOf(orientation, maxMegapixelsOf(maxMegapixelsObject), system.bytesPerPixel,
                                      std::max(1, jobs));
    std::unique_ptr<CTesk> tesk = treatedHistogram(*system.system, picture, reading, treatment);
    return std::make_unique<Histogram>(std::move(*tesk), system.bins, treatment.grid, system.canonical);
}

// Deletes a matrix that NumPy arrays viewed, on whichever thread drops the last of them.
void deleteMatrix(void* matrix)
{
    LibraryCall call;
    delete static_cast<CMatrix*>(matrix);
}

py::list computeMaps(System& system, const py::object& object, bool bgr, bool orientation,
                     const py::object& maxMegapixelsObject)
{
    const Picture picture = takePicture(object, bgr);
    const Reading reading = readingOf(orientation, maxMegapixelsOf(maxMegapixelsObject), system.bytesPerPixel);
    QString reason;
    QStringList lines;
    QList<CMatrix*> outputs;
    bool tooLarge = false;
    {
        LibraryCall call;
        CImage& image = call.picture();
        if (loadPicture(picture, reading, image, reason, tooLarge))
            outputs = system.system->computeDescriptorOutputs(image);
        lines = call.lines();
    }
    // Every matrix is owned by a capsule at once, so an exception below frees them all.
    std::vector<py::object> owners;
    for (CMatrix* output : outputs)
        owners.push_back(output ? py::object(py::capsule(output, &deleteMatrix)) : py::none());
    if (!reason.isEmpty())
        raiseReason(reason, tooLarge);
    raiseOnErrors(lines);
    py::list maps;
    for (qsizetype i = 0; i < outputs.size(); ++i) {
        CMatrix* output = outputs[i];
        if (!output || !output->data)
            throw py::value_error("descriptor " + std::to_string(i + 1) + " gave no output");
        const std::vector<py::ssize_t> shape = {output->rows, output->cols};
        const std::vector<py::ssize_t> strides = {py::ssize_t(sizeof(double)) * output->cols,
                                                  py::ssize_t(sizeof(double))};
        maps.append(py::array_t<double>(shape, strides, output->data, owners[size_t(i)]));
    }
    return maps;
}

// Quantisation ranges fitted to pictures' outputs by the library (CRangeFit).
class RangeFit
{
public:
    RangeFit(const std::string& text, const py::object& borderObject, double quantile, std::uint64_t seed)
    {
        const int given = borderOf(borderObject, -1);
        QString reason;
        QStringList lines;
        {
            LibraryCall call;
            const CSpecification parsed = CSpecification::parse(QString::fromStdString(text));
            if (parsed.isValid()) {
                border = given < 0 ? parsed.border() : given;
                bytesPerPixel = parsed.bytesPerPixel();
                fit = std::make_unique<CRangeFit>(parsed, border, quantile, seed);
            } else {
                reason = parsed.error();
            }
            lines = call.lines();
            if (hasErrorLine(lines))
                fit.reset();   // still inside the call: the lock is held until its end
        }
        if (!reason.isEmpty())
            throw py::value_error(reason.toStdString());
        raiseOnErrors(lines);
    }
    ~RangeFit()
    {
        if (!fit)
            return;
        LibraryCall call;
        fit.reset();
    }
    RangeFit(const RangeFit&) = delete;
    RangeFit& operator=(const RangeFit&) = delete;

    void add(const py::object& object, bool bgr, bool orientation, const py::object& maxMegapixelsObject)
    {
        const Picture picture = takePicture(object, bgr);
        const Reading reading = readingOf(orientation, maxMegapixelsOf(maxMegapixelsObject), bytesPerPixel);
        QString reason;
        QStringList lines;
        bool added = false;
        bool tooLarge = false;
        {
            LibraryCall call;
            CImage& image = call.picture();
            if (loadPicture(picture, reading, image, reason, tooLarge) && insideBorder(image, border, reason))
                added = fit->addImage(image);
            lines = call.lines();
        }
        if (!reason.isEmpty())
            raiseReason(reason, tooLarge);
        raiseOnErrors(lines);
        if (!added)
            throw py::value_error("the picture's values could not be added to the fit");
    }

    // The specification with every term's fitted range written out.
    std::string specification() const
    {
        QString text;
        QString error;
        QStringList lines;
        {
            LibraryCall call;
            const CSpecification fitted = fit->fitted();
            if (fitted.isValid())
                text = fitted.canonicalText();
            else
                error = fitted.error();
            lines = call.lines();
        }
        raiseOnErrors(lines);
        if (text.isEmpty())
            throw py::value_error("the ranges could not be fitted: " + error.toStdString());
        return text.toStdString();
    }

    int border = 0;

private:
    qint64 bytesPerPixel = 0;
    std::unique_ptr<CRangeFit> fit;
};

// A model file of tesk train, read and checked by the tool's own code, with LibSVM's model loaded
// from it.
class Model
{
public:
    explicit Model(const py::object& pathObject)
    {
        const QString path = pathOf(pathObject);
        QString error;
        {
            LibraryCall call;
            QByteArray bytes;
            if (tesk::readModelBytes(path, bytes, error) && tesk::readModelFile(bytes, model, error)) {
                if (model.kind != tesk::ModelFile::Svm) {
                    error = QStringLiteral("a nearest-neighbour model, which tesk classify applies; the package "
                                           "applies support-vector models");
                } else {
                    // readModelFile has parsed the specification already.
                    const CSpecification parsed = CSpecification::parse(model.specification);
                    system.reset(parsed.createSystem());
                    bytesPerPixel = parsed.bytesPerPixel();
                    svm = std::make_unique<tesk::LoadedSvm>();
                    if (!system)
                        error = QStringLiteral("out of memory for its specification");
                    else if (svm->load(model.svm, error))
                        probability = svm->hasProbability();
                    warning = tesk::formatWarning(model).toStdString();
                }
            }
            if (!error.isEmpty()) {
                system.reset();
                svm.reset();
            }
            call.lines();
        }
        if (!error.isEmpty())
            throw py::value_error(messageText(path + QStringLiteral(": ") + error));
    }
    ~Model()
    {
        LibraryCall call;
        system.reset();
        svm.reset();
    }
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // Each picture's label, the decision function's, and with `probabilities` each class's
    // probability of each picture. `orientation` unset: as the model records.
    std::vector<int> predict(const py::list& pictures, bool bgr, std::optional<bool> orientation,
                             const py::object& maxMegapixels,
                             std::vector<double>* probabilities)
    {
        if (probabilities && !probability)
            throw py::value_error("the model has no probabilities: it was not trained with --probability");
        Treatment treatment;
        treatment.border = model.border;
        treatment.normalize = true;
        treatment.grid = model.grid;
        treatment.power = model.power;
        const Reading reading = readingOf(tesk::turnsPictures(model, orientation), maxMegapixelsOf(maxMegapixels),
                                          bytesPerPixel);
        // Every picture is checked before the first is computed.
        std::vector<Picture> taken;
        for (const py::handle& picture : pictures)
            taken.push_back(takePicture(py::reinterpret_borrow<py::object>(picture), bgr));
        std::vector<int> labels;
        for (size_t i = 0; i < taken.size(); ++i) {
            std::unique_ptr<CTesk> features;
            try {
                features = treatedHistogram(*system, taken[i], reading, treatment);
            } catch (const py::value_error& error) {
                throw py::value_error("picture " + std::to_string(i) + ": " + error.what());
            } catch (py::error_already_set& error) {
                if (!error.matches(PyExc_MemoryError))
                    throw;
                raiseMemoryError("picture " + std::to_string(i) + ": " + std::string(py::str(error.value())));
            }
            QList<double> estimates;
            int label = -1;
            {
                LibraryCall call;
                label = svm->predict(features->histogram, probabilities ? &estimates : nullptr);
                features.reset();
            }
            labels.push_back(label);
            if (probabilities)
                probabilities->insert(probabilities->end(), estimates.cbegin(), estimates.cend());
        }
        return labels;
    }

    tesk::ModelFile model;
    bool probability = false;
    std::string warning;   // why the file is read unchecked (format 1); empty for a current one

private:
    std::unique_ptr<CSystem> system;
    qint64 bytesPerPixel = 0;
    std::unique_ptr<tesk::LoadedSvm> svm;
};

// The library's own time for computeHistogram of an already converted picture: the fastest of
// `repeats` calls, in seconds. For measuring what the package adds, not for results.
double librarySeconds(System& system, const py::object& object, int border, int repeats)
{
    const Picture picture = takePicture(object, false);
    checkBorder(border);
    double best = -1.0;
    QString reason;
    {
        LibraryCall call;
        CImage& image = call.picture();
        bool tooLarge = false;
        if (loadPicture(picture, readingOf(true), image, reason, tooLarge)) {
            for (int i = 0; i < repeats; ++i) {
                const auto start = std::chrono::steady_clock::now();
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
        raiseReason(reason);
    return best;
}

// Folder listings, as the tool makes them: the same pictures in the same order, and every other
// entry with its kind and reason. Only the file system is read, so the library's lock is not taken.
struct SkippedKind
{
    tesk::SkippedFile::Why why;
    const char* name;
};

// The kinds by the names Python sees.
const SkippedKind skippedKinds[] = {
    {tesk::SkippedFile::NotPicture, "not-picture"},   {tesk::SkippedFile::UnreadFormat, "unread-format"},
    {tesk::SkippedFile::Folder, "folder"},            {tesk::SkippedFile::DanglingLink, "dangling-link"},
    {tesk::SkippedFile::Special, "special"},          {tesk::SkippedFile::OutsideClasses, "outside-classes"},
    {tesk::SkippedFile::Unreadable, "unreadable"},
};

const char* skippedKind(tesk::SkippedFile::Why why)
{
    for (const SkippedKind& kind : skippedKinds)
        if (kind.why == why)
            return kind.name;
    return "not-picture";
}

py::list skippedEntries(const QList<tesk::SkippedFile>& skipped)
{
    py::list entries;
    for (const tesk::SkippedFile& file : skipped)
        entries.append(py::make_tuple(bytesFor(file.path), skippedKind(file.why), file.format.toStdString(),
                                      messageText(file.reason())));
    return entries;
}

std::vector<std::string> standardStrings(const QStringList& list)
{
    std::vector<std::string> strings;
    for (const QString& text : list)
        strings.push_back(text.toStdString());
    return strings;
}

// (error, reason) of a folder that could not be listed: an errno and the tool's words; (0, "").
py::tuple listingFailure(int error)
{
    return py::make_tuple(error, error == 0 ? std::string() : tesk::listingError(error).toStdString());
}

// (pictures, skipped, error, reason): paths as bytes; skipped entries are (path, kind, format,
// reason); error and reason as listingFailure gives them.
py::tuple listFolder(const py::object& folder)
{
    const QString path = pathOf(folder);
    tesk::FolderListing listing;
    {
        py::gil_scoped_release release;
        listing = tesk::listFolder(path);
    }
    py::list pictures;
    for (const QString& picture : listing.pictures)
        pictures.append(bytesFor(picture));
    return py::make_tuple(pictures, skippedEntries(listing.skipped)) + listingFailure(listing.error);
}

// ([(label, path)], skipped, error, reason), names as bytes, as listFolder gives them.
py::tuple labelledPictures(const py::object& folder)
{
    const QString path = pathOf(folder);
    QList<tesk::LabelledPicture> pictures;
    QList<tesk::SkippedFile> skipped;
    int error = 0;
    {
        py::gil_scoped_release release;
        pictures = tesk::labelledPictures(path, &skipped, &error);
    }
    py::list labelled;
    for (const tesk::LabelledPicture& picture : pictures)
        labelled.append(py::make_tuple(bytesFor(picture.label), bytesFor(picture.path)));
    return py::make_tuple(labelled, skippedEntries(skipped)) + listingFailure(error);
}

// The tool's lines for skipped entries given as (path, kind, format): one per folder. The paths
// are taken as picture paths are; the lines name them as the tool's messages do.
std::vector<std::string> skippedSummary(const std::vector<std::tuple<py::object, std::string, std::string>>& entries)
{
    QList<tesk::SkippedFile> skipped;
    for (const auto& [path, kind, format] : entries) {
        const auto known = std::find_if(std::begin(skippedKinds), std::end(skippedKinds),
                                        [&](const SkippedKind& k) { return kind == k.name; });
        if (known == std::end(skippedKinds))
            throw py::value_error("no kind of skipped entry is called " + kind);
        skipped << tesk::SkippedFile{pathOf(path), known->why, QString::fromStdString(format)};
    }
    std::vector<std::string> lines;
    for (const QString& line : tesk::skippedSummary(skipped))
        lines.push_back(messageText(line));
    return lines;
}

} // namespace

void addOptionDescriptions(py::module_& module);   // option_descriptions.cpp

PYBIND11_MODULE(_tesk, m)
{
    m.doc() = "The compiled core of the tesk package; use the tesk package itself.";
    // The library's messages come back as exceptions; none reaches standard output.
    takeLibraryStream();
    // The codecs are linked into this module; the tool's way, loading them beside libTESK, would
    // look beside the copy of the library a pip install ships, where they are not.
    tesk::usePictureCodecs(tesk::directPictureCodecs());

    py::class_<System>(m, "System")
        .def(py::init<const std::string&>(), py::arg("specification"))
        .def_readonly("border", &System::border)
        .def_readonly("specification", &System::canonical)
        .def_readonly("bins", &System::bins)
        .def_property_readonly("terms",
                               [](const System& s) {
                                   py::list terms;
                                   for (const System::Term& t : s.terms)
                                       terms.append(py::make_tuple(t.name, t.scale, t.bins, t.min, t.max));
                                   return terms;
                               })
        .def("histogram", &computeHistogram, py::arg("picture"), py::arg("border") = py::none(),
             py::arg("normalize") = false, py::arg("filter") = py::none(), py::arg("bgr") = false,
             py::arg("grid") = py::none(), py::arg("power") = 1.0, py::arg("orientation") = true,
             py::arg("max_megapixels") = py::none(), py::arg("jobs") = 1)
        .def("maps", &computeMaps, py::arg("picture"), py::arg("bgr") = false, py::arg("orientation") = true,
             py::arg("max_megapixels") = py::none());

    py::class_<Histogram>(m, "Histogram")
        .def_property_readonly("keys", &Histogram::keys)
        .def_property_readonly("values", &Histogram::values)
        .def_property_readonly("pixel_count", [](const Histogram& h) { return h.tesk.pixelCount; })
        .def_property_readonly("max_value", [](const Histogram& h) { return h.tesk.maxValue; })
        .def_readonly("bin_counts", &Histogram::bins)
        .def_readonly("grid", &Histogram::grid)
        .def_readonly("specification", &Histogram::specification)
        .def("__len__", [](const Histogram& h) { return h.tesk.histogram.size(); })
        .def("text", &Histogram::text)
        .def("libsvm", &Histogram::libsvm, py::arg("label") = 0)
        .def("intersection",
             [](const Histogram& a, const Histogram& b) { return compare(a, b, &CTeskComparison::intersection); })
        .def("chi_square",
             [](const Histogram& a, const Histogram& b) { return compare(a, b, &CTeskComparison::chiSquare); })
        .def("hellinger",
             [](const Histogram& a, const Histogram& b) { return compare(a, b, &CTeskComparison::hellinger); })
        .def("l1", [](const Histogram& a, const Histogram& b) { return compare(a, b, &CTeskComparison::l1); });

    py::class_<RangeFit>(m, "RangeFit")
        .def(py::init<const std::string&, const py::object&, double, std::uint64_t>(), py::arg("specification"),
             py::arg("border") = py::none(), py::arg("quantile") = CRangeFit::defaultQuantile, py::arg("seed") = 1)
        .def_readonly("border", &RangeFit::border)
        .def("add", &RangeFit::add, py::arg("picture"), py::arg("bgr") = false, py::arg("orientation") = true,
             py::arg("max_megapixels") = py::none())
        .def("specification", &RangeFit::specification);

    py::class_<Model>(m, "Model")
        .def(py::init<const py::object&>(), py::arg("path"))
        .def_property_readonly("classes",
                               [](const Model& model) {
                                   // Names as os.fsdecode makes them: a class folder's bytes kept.
                                   const py::object decode = py::module_::import("os").attr("fsdecode");
                                   py::list names;
                                   for (const QString& name : model.model.classes)
                                       names.append(decode(bytesFor(name)));
                                   return names;
                               })
        .def_property_readonly("specification", [](const Model& model) { return model.model.specification.toStdString(); })
        .def_property_readonly("border", [](const Model& model) { return model.model.border; })
        .def_property_readonly("grid", [](const Model& model) { return model.model.grid; })
        .def_property_readonly("power", [](const Model& model) { return model.model.power; })
        .def_readonly("probability", &Model::probability)
        .def_readonly("warning", &Model::warning)
        .def_property_readonly("orientation",
                               [](const Model& model) -> std::optional<bool> {
                                   if (model.model.orientation == tesk::ModelFile::OrientationNotRecorded)
                                       return std::nullopt;
                                   return model.model.orientation == tesk::ModelFile::OrientationTurned;
                               })
        .def("predict",
             [](Model& model, const py::list& pictures, bool bgr, std::optional<bool> orientation,
                const py::object& maxMegapixels) {
                 const std::vector<int> labels = model.predict(pictures, bgr, orientation, maxMegapixels, nullptr);
                 return py::array_t<int>(py::ssize_t(labels.size()), labels.data());
             },
             py::arg("pictures"), py::arg("bgr") = false, py::arg("orientation") = py::none(),
             py::arg("max_megapixels") = py::none())
        .def("predict_proba",
             [](Model& model, const py::list& pictures, bool bgr, std::optional<bool> orientation,
                const py::object& maxMegapixels) {
                 std::vector<double> probabilities;
                 model.predict(pictures, bgr, orientation, maxMegapixels, &probabilities);
                 const py::ssize_t classes = py::ssize_t(model.model.classes.size());
                 py::array_t<double> result({py::ssize_t(pictures.size()), classes});
                 std::copy(probabilities.cbegin(), probabilities.cend(), result.mutable_data());
                 return result;
             },
             py::arg("pictures"), py::arg("bgr") = false, py::arg("orientation") = py::none(),
             py::arg("max_megapixels") = py::none());

    m.attr("__version__") = TESK_VERSION;
    addOptionDescriptions(m);
    m.def("list_folder", &listFolder, py::arg("folder"));
    m.def("labelled_pictures", &labelledPictures, py::arg("folder"));
    m.def("skipped_summary", &skippedSummary, py::arg("entries"));
    m.def("escaped_name", [](const py::object& path) { return tesk::escapedName(pathOf(path)).toStdString(); },
          py::arg("path"));
    m.def("unescaped_name", [](const py::bytes& text) -> py::object {
              QString name;
              if (!tesk::unescapedName(QByteArray::fromStdString(std::string(text)), name))
                  return py::none();
              return bytesFor(name);
          }, py::arg("text"));
    m.def("shown_text", [](const py::object& text) { return messageText(pathOf(text)); }, py::arg("text"));
    m.def("picture_suffixes", [] { return standardStrings(tesk::pictureSuffixes()); });

    // The memory the bound on a picture's size counts with; `root` holds copies of the system's files.
    m.def("_available_memory",
          [](const std::string& root) { return tesk::availableMemory(QString::fromStdString(root)); },
          py::arg("root") = std::string());
    m.def("_library_seconds", &librarySeconds, py::arg("system"), py::arg("picture"), py::arg("border"),
          py::arg("repeats"));
}
