// The RangeFit class of the module: quantisation ranges fitted to pictures' outputs by the library
// (CRangeFit), the fitted specification written out. A set ("A ; B") is fitted as one
// specification of its distinct kinds and scales, each fitted once over the set's interior; every
// term of the set then takes the range of its kind and scale. A term's fit reads only its own
// values at the pixels the fit keeps (the same pixels for every term), so each histogram's ranges
// are those it would get fitted alone with the set's border.
#include "arguments.h"
#include "histogram_treatment.h"
#include "bindings.h"
#include "errors.h"
#include "initialised.h"
#include "library_call.h"
#include "picture_loading.h"

#include <libTESK/CImage.h>
#include <libTESK/CRangeFit.h>
#include <libTESK/CSpecification.h>
#include <libTESK/CStatus.h>

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <string>

namespace py = pybind11;

namespace binding {

namespace {

// The terms of a set with one of each distinct kind and scale, in the order they first come (the
// bins play no part in a fit), and for each of the set's terms its place among them.
CSpecification distinctTerms(const CSpecification& set, QList<int>& places)
{
    QList<const CSpecificationTerm*> distinct;
    for (const CSpecificationTerm& term : set.terms()) {
        qsizetype at = 0;
        while (at < distinct.size() && (distinct[at]->type != term.type || distinct[at]->scale != term.scale))
            ++at;
        if (at == distinct.size())
            distinct.append(&term);
        places.append(int(at));
    }
    QStringList texts;
    for (const CSpecificationTerm* term : distinct)
        texts.append(QStringLiteral("%1(%2,1)").arg(term->name, QString::number(term->scale, 'g', 17)));
    return CSpecification::parse(texts.join(QLatin1Char('+')));
}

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
            const QString specification = QString::fromStdString(text);
            const CSpecification parsed = tesk::isSetSpecification(specification)
                                              ? CSpecification::parseSet(specification)
                                              : CSpecification::parse(specification);
            if (parsed.isValid()) {
                border = given < 0 ? parsed.border() : given;
                bytesPerPixel = parsed.bytesPerPixel();
                if (parsed.histogramCount() > 1)
                    set = std::make_unique<CSpecification>(parsed);
                const CSpecification fitted = set ? distinctTerms(parsed, places) : parsed;
                fit = std::make_unique<CRangeFit>(fitted, border, quantile, seed, CRangeFit::exactLimit,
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
            CSpecification fitted = fit->fitted(&status);
            if (set && fitted.isValid()) {
                QList<QPair<double, double>> ranges;
                for (const int place : places)
                    ranges.append({fitted.terms()[place].min, fitted.terms()[place].max});
                fitted = set->withRanges(ranges);
            }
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
    std::unique_ptr<CSpecification> set;   // a set's own terms, null for one joint histogram
    QList<int> places;                     // of each of the set's terms among the fit's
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
