// The intensity channel of CImage::getL formed a band of rows at a time, for a picture that is
// described band by band without its whole channel ever being held. Internal: not installed.
//
//     const IntensityRows intensity(image);           // RGB or grey, with its block
//     intensity.rows(first, count, dst);              // rows [first, first + count), width each
//
// Every element is the one getL gives for the pixel, in the floating-point environment that was
// in force when the reader was made (the thirds of RGB sums are divided then, once per picture).
#ifndef LIBTESK_INTENSITY_ROWS_H
#define LIBTESK_INTENSITY_ROWS_H

#include <QtGlobal>

class CImage;

namespace tesk_detail __attribute__((visibility("hidden"))) {

class IntensityRows
{
public:
    // Precondition: `image` is IT_RGB or IT_GRAY and holds its block; it outlives the reader.
    explicit IntensityRows(const CImage& image);
    // Precondition: 0 <= first, first + count <= height; dst holds count x width doubles.
    void rows(qint64 first, qint64 count, double* dst) const;

private:
    const CImage& image;
    double third[766];   // sum / 3 for every sum of three bytes
};

} // namespace tesk_detail

#endif
