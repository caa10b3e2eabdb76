// Prints the joint histogram of one picture.
//
// Usage: histogram_demo PICTURE [SPECIFICATION [BORDER]]
//        (defaults: Lx(2,16)+Ly(2,16), border 6)
//
// The first line says what was computed; the second is the histogram's text form, one
// "key:count " per occupied bin in ascending key order.
#include <libTESK/CImage.h>
#include <libTESK/CSystem.h>
#include <libTESK/CTesk.h>
#include <libTESK/global.h>

#include <QString>

#include <memory>

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 4) {
        aerr << "Usage: histogram_demo PICTURE [SPECIFICATION [BORDER]]" << Qt::endl;
        return 2;
    }
    const QString picture = QString::fromLocal8Bit(argv[1]);
    const QString specification = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("Lx(2,16)+Ly(2,16)");
    bool borderOk = true;
    const int border = argc > 3 ? QString::fromLocal8Bit(argv[3]).toInt(&borderOk) : 6;
    if (!borderOk || border < 0) {
        aerr << "histogram_demo: the border must be a whole number of pixels, 0 or more" << Qt::endl;
        return 2;
    }

    CImage image;
    const int loaded = image.loadFromFile(picture);
    if (loaded != 0) {
        aerr << "histogram_demo: cannot read " << picture << " (code " << loaded << ")" << Qt::endl;
        return 1;
    }

    const CSystem system(specification);
    const std::unique_ptr<CTesk> histogram(system.computeHistogram(image, border));
    if (!histogram)
        return 1;
    aout << "Joint histogram of " << picture << " (" << image.width << " x " << image.height << ") for "
         << specification << ", border " << border << ": " << histogram->histogram.size() << " bins over "
         << histogram->pixelCount << " pixels, as key:count" << Qt::endl;
    histogram->serialize(aout);
    aout << Qt::endl;
    return 0;
}
