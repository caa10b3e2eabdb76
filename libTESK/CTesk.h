// The joint histogram of one image: quantised descriptor outputs counted per interior pixel.
//
//     CSystem system("Lx(2,16)+Ly(2,16)");
//     CTesk* histogram = system.computeHistogram(image, 6);   // the caller deletes it
//     histogram->normalize();
//     histogram->serialize(aout);                             // "key:value " for every bin
//     CSvmNode* nodes = histogram->getLibSvmVector();         // released with free()
//     free(nodes);
//     delete histogram;
//
// Key: descriptor 0 is the least significant digit, key = b_0 + bins_0 * (b_1 + bins_1 * (...)).
// Bin index of a value v: (v - min) * factor, factor = (bins - 2^-52) / (max - min), truncated.
//
// Behaviour chosen where the plain arithmetic would go wrong:
// - Each bin index is clamped into 0 .. bins - 1 before the key is formed: values beyond either
//   end of a descriptor's range count in its end bins. Unclamped, a white pixel (255 over 0 .. 255)
//   gives index `bins` and carries into the next descriptor's digit. A value of exactly 128 over
//   -128 .. 128 with 16 bins gives index 15, -150 gives 0. Every key lies in
//   0 .. (product of the bin counts) - 1, and the bin values sum to pixelCount.
// - The clamp is done in floating point before truncation; a value that is not a number counts
//   in bin 0.
// - Refused constructions leave an empty histogram with pixelCount 0 and maxValue -1.0 and write
//   one line (ended by Qt::endl), the first that applies, checked in this order:
//   "ERROR: The size of the descriptor list does not match the size of the outputs list. ",
//   "ERROR: a filter output is missing. " (a null entry, or a matrix with elements but no block),
//   "ERROR: the filter outputs have different dimensions. ",
//   "ERROR: every descriptor needs at least one bin. " (also for a null descriptor entry),
//   "ERROR: too many bins for one histogram. " (product of the bin counts beyond 2^31 - 1),
//   "ERROR: the border must not be negative. ".
//   An empty pair of lists gives an empty histogram silently and reads no output. When memory
//   runs out while counting: "ERROR: Out of memory!" and the same empty histogram.
// - When the border leaves no interior, pixelCount is 0 (not the product of two negative
//   extents) and maxValue -1.0.
//
// Counting costs no tree lookup per pixel: small joint ranges are counted in an array indexed by
// key, larger ones in a hash table, and `histogram` is filled once, in key order, at the end.
// Keys, values and maxValue are those of counting pixel by pixel into the map.
//
// The members are public and read directly. Copyable: it is a value.
#ifndef LIBTESK_CTESK_H
#define LIBTESK_CTESK_H

#include <QList>
#include <QMap>
#include <QTextStream>

#include <cstddef>

class CMatrix;
class CDescriptorList;
class CStatus;

// One LibSVM sparse node, laid out exactly as LibSVM's svm_node, so an array of them can be
// handed to LibSVM directly.
struct CSvmNode
{
    int index;
    double value;
};
static_assert(sizeof(CSvmNode) == 16, "CSvmNode must have the layout of svm_node");
static_assert(offsetof(CSvmNode, index) == 0, "CSvmNode must have the layout of svm_node");
static_assert(offsetof(CSvmNode, value) == 8, "CSvmNode must have the layout of svm_node");

class CTesk
{
public:
    QMap<int, double> histogram;   // joint bin key -> bin value; only occupied bins exist
    double pixelCount;             // number of counted pixels
    double maxValue;               // largest count reached while counting; -1.0 when none

    // Counts every pixel at least `border` from each edge of the outputs. `outputs[i]` belongs to
    // descriptorList.descriptors[i]; the matrices are only read and stay the caller's.
    // Precondition: each matrix's block holds its rows * cols elements.
    CTesk(QList<CMatrix*> outputs, const CDescriptorList& descriptorList, int border);
    // The same histogram; `status` (may be null) gets the refusal (CStatus.h), in the order above:
    // SC_MISMATCHED_OUTPUTS, SC_MISSING_OUTPUT, SC_MISMATCHED_OUTPUTS, SC_TOO_FEW_BINS,
    // SC_TOO_MANY_BINS, SC_BAD_ARGUMENT (negative border), SC_OUT_OF_MEMORY. No interior inside
    // the border, and the empty pair of lists, give SC_OK (nothing is refused).
    CTesk(QList<CMatrix*> outputs, const CDescriptorList& descriptorList, int border, CStatus* status);

    // Writes every bin as key ":" value " " in ascending key order, with the stream's formatting;
    // no end of line.
    void serialize(QTextStream& stream);
    // The bins as LibSVM nodes in ascending key order, ended by {-1, 0.0}. The caller owns the
    // returned block and releases it with free(). Null when the block cannot be allocated.
    CSvmNode* getLibSvmVector();
    // Divides every bin value by pixelCount (pixelCount and maxValue are kept).
    void normalize();
    // Removes every bin whose value is below pixelCount * fraction; a bin equal to it stays. The
    // threshold is scaled by pixelCount even after normalize, so thin before normalising.
    void filter(double fraction);
};

#endif
