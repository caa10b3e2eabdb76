// An 8-bit raster, RGB (three bytes per pixel) or grey (one), with PNM files and channels.
//
//     CImage image;
//     if (image.loadFromFile("picture.ppm") != 0) { /* not loaded; image unchanged */ }
//     CMatrix* l = image.getL(nullptr);            // intensity; the caller deletes it
//     CImage* part = image.getCropped(2, 2, 2, 2, nullptr);   // the caller deletes it
//     CImage view(*l, 0);                          // any matrix as a grey picture
//     view.saveToFile("l.ppm");
//
// Pixel (x, y) begins at byte (y * width + x) * pixel size; rows top to bottom, the bytes of one
// pixel adjacent (red, green, blue for RGB). The four fields are public.
//
// Block: an image holds a plain heap block of exactly width * height * pixel size bytes, or none
// (data null). It holds none when width or height is not positive (whatever their product says),
// when the type has no pixel size, or when the byte count does not fit an int; such a size is
// refused like a non-positive one. The image releases its block when destroyed. Copying an image
// copies its pixels (an independent image); moving hands the block over and leaves the source
// empty. A failed allocation writes "ERROR: Out of memory!" and leaves the image empty
// (0 x 0, IT_NONE, no block).
//
// Messages go to aout, each ended by Qt::endl, except "ERROR: Image type not supported!", which has
// no end of line and is not flushed: whatever aout writes next continues that line.
#ifndef LIBTESK_CIMAGE_H
#define LIBTESK_CIMAGE_H

#include <QByteArray>
#include <QFile>
#include <QString>

class CMatrix;
class CStatus;

// The pixel layout. Every int value is a valid ImageType; values other than IT_RGB and IT_GRAY
// have pixel size 0 and are not supported by the channels or by saving.
enum ImageType : int
{
    IT_NONE = 0,
    IT_RGB = 1,
    IT_GRAY = 2
};

// The order of the bytes of one pixel in a caller's buffer (CImage::fromBuffer). Grey gives an
// IT_GRAY image, every other order an IT_RGB one; the alpha byte of RGBA and BGRA is dropped.
enum PixelOrder : int
{
    PO_GRAY = 1,
    PO_RGB = 2,
    PO_BGR = 3,
    PO_RGBA = 4,
    PO_BGRA = 5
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
    // An image with uninitialised pixels. The fields take the given values even when the byte
    // count is not positive (then there is no block); nothing is written to aout.
    CImage(int width, int height, ImageType type);
    // As the previous constructor, then copies the byte count from `buffer` (the caller keeps it).
    // Precondition: `buffer` holds at least width * height * pixel size bytes; this cannot be
    // checked and stays the caller's duty. A null `buffer` leaves the pixels zero.
    CImage(const char* buffer, int width, int height, ImageType type);
    // A grey image of the matrix's interior (`border` elements in from each edge): width
    // cols - 2 * border, height rows - 2 * border. Each pixel is (v - min) * 255 / (max - min) + 0.5
    // truncated, min and max taken over the interior only; a constant interior and NaN elements
    // give 0, and no element is ever converted to an integer outside the byte range.
    // A negative border, or one that leaves no interior (2 * border >= rows or cols), writes
    // "ERROR: Incorrect border for the matrix!" and gives the empty image.
    CImage(const CMatrix& matrix, int border);
    // The same, as a constructor taking a CStatus* last rather than a factory, so that the image
    // can be a value as with the constructor above: `status` (may be null) gets SC_NO_INTERIOR for
    // a border that leaves no interior (or a matrix without a block), SC_OUT_OF_MEMORY (CStatus.h).
    CImage(const CMatrix& matrix, int border, CStatus* status);
    CImage(const CImage& other);
    CImage& operator=(const CImage& other);
    CImage(CImage&& other) noexcept;
    CImage& operator=(CImage&& other) noexcept;
    ~CImage();

    // 3 for IT_RGB, 1 for IT_GRAY, 0 for any other value; does not look at the image.
    int getPixelSize(ImageType type) const;
    // Makes the image width x height of `type`. When the byte count is unchanged the block stays
    // as it is; otherwise it is reallocated and its leading bytes keep their values (the rest are
    // uninitialised). A size that holds no block (see the top of this file) releases the block and
    // writes "ERROR: Incorrect image type (<ps> bytes per pixel) or size(<width>x<height>)!".
    // The three fields always take the requested values.
    void resize(int width, int height, ImageType type);
    // The same; `status` (may be null) gets SC_BAD_SIZE for a size that holds no block,
    // SC_OUT_OF_MEMORY (CStatus.h).
    void resize(int width, int height, ImageType type, CStatus* status);
    // resize, then copies the new byte count from `buffer`; nothing is copied when there is no
    // block. Precondition: `buffer` holds at least that many bytes (this cannot be checked).
    // A null `buffer` leaves the pixels zero.
    void createFromBuffer(const char* buffer, int width, int height, ImageType type);
    // An image copied once from a strided buffer, such as a NumPy array or an OpenCV matrix:
    // channel k of pixel (x, y) is the byte at buffer + y * rowStride + x * pixelStride
    // + k * channelStride, the channels in `order` (strides in bytes, any sign, 0 included).
    // With `out` given, `out` is resized (reporting as resize does), filled and returned; with a
    // null `out` a new image is returned. The caller owns the returned image and deletes it.
    // A null buffer, an order that is none of the five, or a size that holds no block (see the top
    // of this file) writes "ERROR: Incorrect pixel buffer!" and returns null with `out` untouched;
    // null also when memory runs out ("ERROR: Out of memory!"). `buffer` may lie in `out`'s block.
    // Precondition: every byte so addressed for 0 <= x < width, 0 <= y < height and the order's
    // channels (1, 3 or 4) is readable; this cannot be checked and stays the caller's duty.
    static CImage* fromBuffer(const unsigned char* buffer, int width, int height, PixelOrder order,
                              qptrdiff rowStride, qptrdiff pixelStride, qptrdiff channelStride,
                              CImage* out = nullptr);
    // The same; `status` (may be null) gets SC_BAD_ARGUMENT for a refused buffer, SC_BAD_SIZE for
    // a size `out` cannot be resized to, SC_OUT_OF_MEMORY (CStatus.h).
    static CImage* fromBuffer(const unsigned char* buffer, int width, int height, PixelOrder order,
                              qptrdiff rowStride, qptrdiff pixelStride, qptrdiff channelStride, CImage* out,
                              CStatus* status);
    // The image without `left` columns, `top` rows, `right` columns and `bottom` rows, with this
    // image's type. With `out` given, `out` is resized (reporting as resize does), filled and
    // returned. With a null `out` a new image is returned; amounts that leave no column or row
    // give it no block and write nothing. The caller owns the returned image and deletes it.
    // Negative amounts write "ERROR: Incorrect crop amounts!" and `out` equal to this image writes
    // "ERROR: Cannot crop an image into itself!"; both return null and leave `out` untouched.
    // Null also when not even the image object could be allocated ("ERROR: Out of memory!").
    CImage* getCropped(int left, int top, int right, int bottom, CImage* out = nullptr) const;
    // The same; `status` (may be null) gets SC_BAD_ARGUMENT for negative amounts and for `out`
    // equal to this image, SC_BAD_SIZE, SC_OUT_OF_MEMORY (CStatus.h).
    CImage* getCropped(int left, int top, int right, int bottom, CImage* out, CStatus* status) const;

    // The channels: a height x width matrix, element (y, x) from pixel (x, y). With a null
    // `matrix` a new matrix is returned. The caller owns the returned matrix and deletes it.
    // Otherwise `matrix` is resized with CMatrix::resize (with its own message for a zero size)
    // and returned. Null only when not even the matrix object could be allocated (then
    // "ERROR: Out of memory!" is written). Only the elements the prepared matrix holds are
    // written. For a type the channel does not support, "ERROR: Image type not supported!" is
    // written (no end of line) and the matrix is filled with zeros, so that no caller ever reads
    // uninitialised elements.
    //
    // Intensity: (R + G + B) / 3 for RGB (the integer sum divided once, correctly rounded), the
    // byte for grey.
    CMatrix* getL(CMatrix* matrix = nullptr) const;
    // Red-green opponent (R - G) * 0.5, exact; RGB only.
    CMatrix* getC1(CMatrix* matrix = nullptr) const;
    // Yellow-blue opponent (R + G) * 0.5 - B, exact; RGB only.
    CMatrix* getC2(CMatrix* matrix = nullptr) const;
    // The three above; `status` (may be null) gets SC_UNSUPPORTED_TYPE for a type the channel does
    // not support, SC_BAD_SIZE when a given `matrix` is resized to a zero size (CMatrix::resize),
    // SC_OUT_OF_MEMORY (CStatus.h). `matrix` is given as above (null for a new one).
    CMatrix* getL(CMatrix* matrix, CStatus* status) const;
    CMatrix* getC1(CMatrix* matrix, CStatus* status) const;
    CMatrix* getC2(CMatrix* matrix, CStatus* status) const;

    // Loads a binary P5 (grey) or P6 (RGB) file with maxval 1 .. 255. Raster bytes are stored as
    // they are (never rescaled to maxval); the raster begins right after the one whitespace byte
    // that ends the maxval word, and bytes after it are ignored. Results:
    //    0  the image now holds the file's picture
    //   -1  the file cannot be opened for reading (a missing file, a folder)
    //   -2  the magic word is neither "P6" nor "P5"
    //   -3  width or height is 0, negative or not a decimal int, or the byte count does not fit an
    //       int (checked before the maxval word is read)
    //   -4  maxval is outside 1 .. 255
    //   -5  the file holds fewer raster bytes than the header claims
    //   -6  memory for the raster could not be obtained
    // The file is untrusted: a header word longer than 64 bytes, or a header longer than 1 MiB in
    // all (comments and whitespace included), fails with the code of the field being read
    // (-2 magic, -3 size, -4 maxval), so that /dev/zero or an endless comment returns at once.
    // A file of known size shorter than its header claims fails with -5 before any raster memory
    // is obtained; a sequential device (a pipe, a FIFO) is read in bounded chunks, so memory grows
    // only with the bytes that really arrive. On every failure the image is exactly as it was,
    // nothing is written to aout, and the file is closed.
    int loadFromFile(QString fileName);
    // Saves the image as a P6 file: "P6\n", "# Created by the libTESK library\n", "<width> <height>\n",
    // "255\n", then the raster; a grey image is written with each byte three times (red = green =
    // blue), so it loads back as RGB. The whole file is built in memory and written through
    // CFileWriter::writeFile: an absent or regular file is replaced only once every byte has been
    // written, any other target (a device, a FIFO) is written in place. Results:
    //    0  written
    //   -1  the file cannot be opened for writing
    //   -2  a write or the final commit failed (a regular file is then left as it was), or the
    //       file's bytes could not be formed in memory ("ERROR: Out of memory!"; nothing written)
    //   -3  nothing can be saved: a type other than IT_RGB and IT_GRAY (the empty image among them)
    //       writes "ERROR: Image type not supported!" (no end of line); a size whose byte count is
    //       beyond the int range (an image without block) writes the resize message. No file is
    //       created and an existing one is left untouched.
    int saveToFile(QString fileName) const;
    // The next header word of an open file, or an empty byte array at the end of the file; does
    // not look at or change the image. Whitespace is space, tab and line feed only (a carriage
    // return belongs to the word); a "#" where a word could begin starts a comment running to the
    // next line feed, which is skipped; a "#" inside a word is part of it. The whitespace byte
    // that ends a word is consumed. No length bound: loadFromFile uses a bounded reader.
    QByteArray readNotCommentedWord(QFile& file);
};

#endif
