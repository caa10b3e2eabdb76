// The RangeFit class of the module: quantisation ranges fitted to pictures' outputs by the library
// (CRangeFit), the fitted specification written out.
#include "arguments.h"
#include "bindings.h"
#include "errors.h"
#include "initialised.h"
#include "library_call.h"
#include "picture_loading.h"

#include <libTESK/CImage.h>
#include <libTESK/CRangeFit.h>
#include <libTESK/CSpecification.h>
#include <libTESK/CStatus.h>

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <string>

namespace py = pybind11;

namespace binding {

namespace {

class RangeFit
{
public:
    RangeFit(const std::string& text, const py::object& borderObject, double quantile, std::uint64_t seed)
    {
        const int given = borderOf(borderObject, -1);
        QString reason;
        QStringList lines;
        CStatus status;
        {
            LibraryCall call;
            const CSpecification parsed = CSpecification::parse(QString::fromStdString(text));
            if (parsed.isValid()) {
                border = given < 0 ? parsed.border() : given;
                bytesPerPixel = parsed.bytesPerPixel();
                fit = std::make_unique<CRangeFit>(parsed, border, quantile, seed, CRangeFit::exactLimit,
                                                  CRangeFit::sampleSize, &status);
                // Still inside the call, as the lock is held until its end.
                if (!status.isOk())
                    fit.reset();
            } else {
                reason = parsed.error();
            }
            lines = call.lines();
        }
        if (!reason.isEmpty())
            raiseLibraryRefusal(reason.toStdString(), SC_BAD_SPECIFICATION);
        raiseOnStatus(status, lines);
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
        CStatus status;
        {
            LibraryCall call;
            CImage& image = call.picture();
            if (loadInsideBorder(picture, reading, border, image, reason, tooLarge, status))
                added = fit->addImage(image, &status);
            lines = call.lines();
        }
        raiseOnFailure(reason, tooLarge, status, lines);
        if (!added)
            raiseRefusal("the picture's values could not be added to the fit");
    }

    // The specification with every term's fitted range written out.
    std::string specification() const
    {
        QString text;
        QString error;
        QStringList lines;
        CStatus status;
        {
            LibraryCall call;
            const CSpecification fitted = fit->fitted(&status);
            if (fitted.isValid())
                text = fitted.canonicalText();
            else
                error = fitted.error();
            lines = call.lines();
        }
        raiseOnStatus(status, lines);
        if (text.isEmpty())
            raiseLibraryRefusal("the ranges could not be fitted: " + error.toStdString(), SC_BAD_SPECIFICATION);
        return text.toStdString();
    }

    int border = 0;

private:
    qint64 bytesPerPixel = 0;
    std::unique_ptr<CRangeFit> fit;
};

} // namespace

} // namespace binding

TESK_REFUSE_UNINITIALISED(binding::RangeFit)

namespace binding {

void defineRangeFit(py::module_& module)
{
    py::class_<RangeFit>(module, "RangeFit")
        .def(py::init<const std::string&, const py::object&, double, std::uint64_t>(), py::arg("specification"),
             py::arg("border") = py::none(), py::arg("quantile") = CRangeFit::defaultQuantile, py::arg("seed") = 1)
        .def_readonly("border", &RangeFit::border)
        .def("add", &RangeFit::add, py::arg("picture"), py::arg("bgr") = false, py::arg("orientation") = true,
             py::arg("max_megapixels") = py::none())
        .def("specification", &RangeFit::specification);
}

} // namespace binding
