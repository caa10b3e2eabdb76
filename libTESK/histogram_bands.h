// The histogram's counting fed a band of rows at a time: what CTesk's constructor counts from whole
// output matrices, and what CSystem::computeHistogram counts from outputs formed band by band
// without ever holding them whole. Internal: not installed.
//
//     class MyBands : public OutputBands { ... nextBand ... };
//     countBands(histogram, descriptorList.descriptors, height, width, bands);
//
// One count table covers every band: the choice between an array and a hash table, and the
// maximum, are those of the whole interior, so the keys, values and maxValue are those of
// counting the whole outputs at once.
#ifndef LIBTESK_HISTOGRAM_BANDS_H
#define LIBTESK_HISTOGRAM_BANDS_H

#include <QList>
#include <QtGlobal>

#include <memory>

class CDescriptor;
class CTesk;

namespace tesk_detail __attribute__((visibility("hidden"))) {

// The counts of one histogram, fed rows of output values a few at a time: the choice between an
// array and a hash table is made at construction for the whole height x width interior.
// Preconditions: height, width > 0; every descriptor non-null with at least one bin, the product
// of the bin counts at most 2^31 - 1. Each step may throw std::bad_alloc.
class KeyCounter
{
public:
    KeyCounter(const QList<CDescriptor*>& descriptors, qint64 height, qint64 width);
    ~KeyCounter();
    KeyCounter(const KeyCounter&) = delete;
    KeyCounter& operator=(const KeyCounter&) = delete;

    // Counts `rows` rows of `width` pixels: output i's first value at firsts[i], the next row
    // `stride` doubles further on.
    void addRows(const double* const* firsts, qint64 rows, qint64 stride);
    // Fills `histogram` (empty on entry) with the counts in key order, maxValue and pixelCount;
    // once, after the interior's last row.
    void finish(CTesk& histogram);

private:
    struct State;
    std::unique_ptr<State> state;
};

// The interior's rows, top to bottom, a band at a time.
class OutputBands
{
public:
    // Points firsts[i] at the first counted element (the interior's first column) of output i in
    // the next band, and gives the band's rows and the distance from one row to the next in
    // doubles; false once every row has been handed out. Called again only after the rows of the
    // band before have been counted.
    virtual bool nextBand(const double** firsts, qint64& rows, qint64& stride) = 0;

protected:
    ~OutputBands() = default;
};

// Counts the height x width interior that `bands` hands out, in bands whose rows add up to
// `height`, into `histogram` (empty, pixelCount 0, maxValue -1.0 on entry), quantising output i
// by descriptors[i]. Exhausted memory leaves the histogram as it was on entry and writes
// "ERROR: Out of memory!". Preconditions: those of KeyCounter.
void countBands(CTesk& histogram, const QList<CDescriptor*>& descriptors, qint64 height,
                qint64 width, OutputBands& bands);

} // namespace tesk_detail

#endif
