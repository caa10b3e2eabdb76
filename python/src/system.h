// The System class of the package (tesk.System): a specification's descriptor system, its terms
// and border, and what it computes of a picture (its histogram, its descriptor outputs as arrays).
// A specification of several joint histograms ("A ; B", tesk::isSetSpecification) makes a set:
// its histogram is the set's (CSystemSet, laid out for each grid and normalisation when first
// asked for, through tesk::buildSet); it has no maps.
// Its Python constructor takes spec= (and the deprecated specification=); the keywords of its
// methods are checked by tesk._checks before anything is read.
//
//     binding::System system("Lx(2,16)+Ly(2,16)");   // ValueError for a specification refused
//     system.border;                                   // 6
#ifndef TESK_PYTHON_SYSTEM_H
#define TESK_PYTHON_SYSTEM_H

#include "initialised.h"

#include <pybind11/pybind11.h>

#include <QString>
#include <QtGlobal>

#include <memory>
#include <string>
#include <vector>

class CStatus;
class CSystem;
class CSystemSet;

namespace binding {

class System
{
public:
    // Raises ValueError with the specification's refusal, MemoryError when it cannot be built.
    explicit System(const std::string& text);
    ~System();   // the library's system is deleted inside a LibraryCall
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

    // One joint histogram of the specification: its canonical text and the bin count of each term.
    struct Part
    {
        std::string canonical;
        std::vector<int> bins;
    };

    // The set laid out for a treatment (its grid and whether its cells are normalised), built at
    // the first call that needs it and kept until the System is deleted (a few kernels for each
    // grid a caller asks for); only inside a LibraryCall. Null after the refusal in `error` and
    // `status`.
    const CSystemSet* laidOut(int grid, bool normalize, QString& error, CStatus& status);

    std::unique_ptr<CSystem> system;   // never null once constructed, unless a set
    bool isSet = false;
    std::vector<Part> parts;           // one for a single joint histogram
    int border = 0;
    qint64 bytesPerPixel = 0;   // what a pixel takes while it is computed, for the bound on a picture's size
    std::string canonical;
    std::vector<Term> terms;
    std::vector<int> bins;

private:
    struct Layout
    {
        int grid;
        bool normalize;
        std::unique_ptr<CSystemSet> set;
    };
    QString setText;               // a set's specification as given
    std::vector<Layout> layouts;   // of a set, the few asked for
};

// Adds the class to the module as tesk.System, and _library_seconds. Histogram must be defined
// before. Its docstrings' keyword paragraphs come from the option descriptions.
void defineSystem(pybind11::module_& module);

} // namespace binding

TESK_REFUSE_UNINITIALISED(binding::System)

#endif
