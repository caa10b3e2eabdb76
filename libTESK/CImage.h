// An 8-bit raster, RGB (three bytes per pixel) or grey (one), with PNM files and channels.
//
//     CImage image;
//     if (image.loadFromFile("picture.ppm") != 0) { /* not loaded; image unchanged */ }
//     CMatrix* l = image.getL(nullptr);            // intensity; the caller deletes it
//     CImage* part = image.getCropped(2, 2, 2, 2, nullptr);   // the caller deletes it
//     CImage view(*l, 0);                          // any matrix as a grey picture
//     view.saveToFile("l.ppm");
//
// Pixel (x, y) begins at byte (y * width + x) * pixel size; rows top to bottom. An image holds a
// block of exactly width * height * pixel size bytes, or none (data null) when that is not
// positive, when width or height is not positive, or when the byte count does not fit an int.
// Copying an image copies its pixels; moves are cheap.
#ifndef LIBTESK_CIMAGE_H
#define LIBTESK_CIMAGE_H

#include <QByteArray>
#include <QFile>
#include <QString>

class CMatrix;

enum ImageType
{
    IT_NONE = 0,
    IT_RGB = 1,
    IT_GRAY = 2
};

class CImage
{
public:
    unsigned char* data;
    int width;
    int height;
    ImageType type;

    // The empty image: no block, 0 x 0, IT_NONE.
    CImage();
    // An image with uninitialised pixels.
    CImage(int width, int height, ImageType type);
    // An image holding a copy of the first width * height * pixel size bytes of `buffer`.
    // Precondition: `buffer` holds at least that many bytes (this cannot be checked).
    CImage(const char* buffer, int width, int height, ImageType type);
    // A grey image of the matrix's interior (`border` elements in from each edge), scaled so that
    // its minimum is 0 and its maximum 255; a constant interior and NaN elements give 0.
    // A negative border, or one that leaves no interior, writes
    // "ERROR: Incorrect border for the matrix!" and gives the empty image.
    CImage(const CMatrix& matrix, int border);
    CImage(const CImage& other);
    CImage& operator=(const CImage& other);
    CImage(CImage&& other) noexcept;
    CImage& operator=(CImage&& other) noexcept;
    ~CImage();

    // 3 for IT_RGB, 1 for IT_GRAY, 0 for any other value.
    int getPixelSize(ImageType type) const;
    // Makes the image width x height of `type`; the leading bytes keep their values.
    void resize(int width, int height, ImageType type);
    // resize, then copies the new byte count from `buffer`.
    // Precondition: `buffer` holds at least that many bytes (this cannot be checked).
    void createFromBuffer(const char* buffer, int width, int height, ImageType type);
    // The image without `left` columns, `top` rows, `right` columns and `bottom` rows, into `out`
    // or, when `out` is null, into a new image that the caller owns and deletes. Negative amounts
    // ("ERROR: Incorrect crop amounts!") and `out` equal to this image
    // ("ERROR: Cannot crop an image into itself!") return null and leave `out` untouched.
    CImage* getCropped(int left, int top, int right, int bottom, CImage* out = nullptr) const;

    // Intensity: (R + G + B) / 3 for RGB, the byte for grey. Into `matrix` or, when null, into a
    // new matrix that the caller owns and deletes; never null.
    CMatrix* getL(CMatrix* matrix = nullptr) const;
    // Red-green opponent (R - G) * 0.5, RGB only. Same output rule as getL.
    CMatrix* getC1(CMatrix* matrix = nullptr) const;
    // Yellow-blue opponent (R + G) * 0.5 - B, RGB only. Same output rule as getL.
    CMatrix* getC2(CMatrix* matrix = nullptr) const;

    // Loads a binary P5 (grey) or P6 (RGB) file with maxval 1 .. 255. 0 on success; -1 cannot be
    // opened, -2 bad magic, -3 bad size, -4 bad maxval, -5 raster too short. On failure the image
    // is unchanged.
    int loadFromFile(QString fileName);
    // Saves the image as a P6 file, written whole or not at all. 0 on success, -1 cannot be
    // opened, -2 a write failed, -3 the image is neither RGB nor grey (nothing is written).
    int saveToFile(QString fileName) const;
    // The next header word of an open file (comments skipped), or empty at the end of the file.
    QByteArray readNotCommentedWord(QFile& file);
};

#endif
