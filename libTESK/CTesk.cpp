#include "CTesk.h"

#include "CDescriptorList.h"
#include "CMatrix.h"
#include "admitted_outputs.h"
#include "allocation.h"
#include "global.h"
#include "histogram_bands.h"
#include "histogram_keys.h"
#include "status_scope.h"
#include "vector_lanes.h"

#include <algorithm>
#include <memory>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

using tesk_detail::Quantiser;

namespace {

// Subtracted from the bin count so that a value just below `max` stays in the last bin.
constexpr double kEpsilon = 2.220446049250313e-16;   // 2^-52

// Up to this many joint bins the counts live in a plain array indexed by key: a few hundred
// thousand 32-bit counters still sit in the second-level cache, and reading them back in order
// costs less than hashing every pixel.
constexpr qint64 kDenseLimit = qint64(1) << 18;
// Below this many joint bins a dense array is used even for a tiny interior.
constexpr qint64 kDenseAlways = qint64(1) << 12;

// Up to this many joint bins every fourth pixel counts into its own copy of the array, so that a
// run of pixels with one key (flat regions) is four independent chains of increments instead of
// one; the copies are added up at the end.
constexpr qint64 kSplitLimit = qint64(1) << 16;

// Open addressing with linear probing. Keys are never negative (every index is clamped), so -1
// marks a free slot. The table doubles before it is half full. It starts small whatever the
// joint range: pictures occupy a few thousand bins even when millions are possible.
class CountTable
{
public:
    explicit CountTable(qint64 mostKeys)
    {
        int bits = 6;
        while (bits < 13 && (qint64(1) << bits) < 2 * mostKeys)
            ++bits;
        allocate(bits);
    }

    void add(int key)
    {
        Slot* slot = find(key);
        if (slot->key == key) {
            ++slot->count;
            return;
        }
        slot->key = key;
        slot->count = 1;
        if (++used * 2 > slots.size())
            grow();
    }

    // The occupied slots as (key, count), in ascending key order.
    std::vector<std::pair<int, std::uint32_t>> sorted() const
    {
        std::vector<std::pair<int, std::uint32_t>> entries;
        entries.reserve(used);
        for (const Slot& slot : slots)
            if (slot.key >= 0)
                entries.emplace_back(slot.key, slot.count);
        std::sort(entries.begin(), entries.end());
        return entries;
    }

private:
    struct Slot
    {
        int key;
        std::uint32_t count;
    };

    std::vector<Slot> slots;
    std::size_t used = 0;
    int shift = 0;
    std::size_t mask = 0;

    void allocate(int bits)
    {
        slots.assign(std::size_t(1) << bits, Slot{-1, 0});
        shift = 64 - bits;
        mask = slots.size() - 1;
    }

    // Fibonacci hashing: the multiplication spreads keys that differ only in their low digits
    // (neighbouring bins) over the whole table, and the high bits of the product are the index.
    std::size_t home(int key) const
    {
        return std::size_t((std::uint64_t(std::uint32_t(key)) * 0x9E3779B97F4A7C15ull) >> shift);
    }

    Slot* find(int key)
    {
        std::size_t i = home(key);
        while (slots[i].key != key && slots[i].key >= 0)
            i = (i + 1) & mask;
        return &slots[i];
    }

    void grow()
    {
        std::vector<Slot> old = std::move(slots);
        allocate(64 - shift + 1);
        for (const Slot& slot : old)
            if (slot.key >= 0)
                *find(slot.key) = slot;
    }
};

// Whole output matrices: one band of every interior row.
class WholeOutputs : public tesk_detail::OutputBands
{
public:
    WholeOutputs(const QList<CMatrix*>& outputs, int border)
        : outputs(outputs), border(border)
    {
    }

    bool nextBand(const double** firsts, qint64& rows, qint64& stride) override
    {
        if (handed)
            return false;
        handed = true;
        const qint64 cols = outputs[0]->cols;
        for (qsizetype i = 0; i < outputs.size(); ++i)
            firsts[i] = outputs[i]->data + qint64(border) * cols + border;
        rows = outputs[0]->rows - 2 * qint64(border);
        stride = cols;
        return true;
    }

private:
    const QList<CMatrix*>& outputs;
    int border;
    bool handed = false;
};

} // namespace

CTesk::CTesk(QList<CMatrix*> outputs, const CDescriptorList& descriptorList, int border)
    : pixelCount(0.0), maxValue(-1.0)
{
    const QList<CDescriptor*>& descriptors = descriptorList.descriptors;
    const qint64 jointBins = tesk_detail::admittedJointBins(outputs, descriptorList, border);
    if (jointBins == 0)
        return;
    const int rows = outputs[0]->rows;
    const int cols = outputs[0]->cols;

    // 64-bit, so that a huge border cannot overflow 2 * border.
    const qint64 height = qint64(rows) - 2 * qint64(border);
    const qint64 width = qint64(cols) - 2 * qint64(border);
    if (height <= 0 || width <= 0)
        return;

    WholeOutputs whole(outputs, border);
    tesk_detail::countBands(*this, descriptors, height, width, whole);
}

CTesk::CTesk(QList<CMatrix*> outputs, const CDescriptorList& descriptorList, int border, CStatus* status)
    : pixelCount(0.0), maxValue(-1.0)
{
    const tesk_detail::StatusScope scope(status);
    *this = CTesk(outputs, descriptorList, border);
}

namespace tesk_detail {

struct KeyCounter::State
{
    qint64 jointBins = 1;
    qint64 interior = 0;
    qint64 width = 0;
    std::vector<Quantiser> quantisers;
    std::vector<int> keys;
    decltype(VectorKernels::rowKeys) rowKeys = nullptr;
    bool dense = false;
    int copies = 1;
    std::vector<std::uint32_t> counts;   // dense: `copies` arrays of jointBins counts
    std::uint32_t* c[4] = {};
    std::unique_ptr<CountTable> table;   // hashed
};

KeyCounter::KeyCounter(const QList<CDescriptor*>& descriptors, qint64 height, qint64 width)
    : state(new State)
{
    State& s = *state;
    const int n = int(descriptors.size());
    for (const CDescriptor* descriptor : descriptors)
        s.jointBins *= descriptor->bins;
    s.interior = height * width;
    s.width = width;
    s.quantisers.resize(n);
    for (int i = 0; i < n; ++i) {
        const CDescriptor* descriptor = descriptors[i];
        Quantiser& q = s.quantisers[i];
        q.data = nullptr;   // set for every band
        q.min = descriptor->min;
        q.factor = (descriptor->bins - kEpsilon) / (descriptor->max - descriptor->min);
        q.top = descriptor->bins - 1;
        q.bins = descriptor->bins;
    }
    s.keys.resize(width);
    s.rowKeys = vectorKernels().rowKeys;
    const qint64 jointBins = s.jointBins;
    s.dense = jointBins <= kDenseAlways || (jointBins <= kDenseLimit && jointBins <= 4 * s.interior);
    if (s.dense) {
        s.copies = jointBins <= kSplitLimit ? 4 : 1;
        s.counts.assign(s.copies * jointBins, 0);
        // With one copy the four pointers name the same array.
        s.c[0] = s.counts.data();
        for (int k = 1; k < 4; ++k)
            s.c[k] = s.c[k - 1] + (s.copies - 1) / 3 * jointBins;
    } else {
        s.table.reset(new CountTable(std::min(jointBins, s.interior)));
    }
}

KeyCounter::~KeyCounter() = default;

void KeyCounter::addRows(const double* const* firsts, qint64 rows, qint64 stride)
{
    State& s = *state;
    const int n = int(s.quantisers.size());
    for (int i = 0; i < n; ++i)
        s.quantisers[i].data = firsts[i];
    const qint64 width = s.width;
    const Quantiser* q = s.quantisers.data();
    const auto rowKeys = s.rowKeys;
    int* k = s.keys.data();
    if (s.dense) {
        std::uint32_t* const c0 = s.c[0];
        std::uint32_t* const c1 = s.c[1];
        std::uint32_t* const c2 = s.c[2];
        std::uint32_t* const c3 = s.c[3];
        for (qint64 r = 0; r < rows; ++r) {
            rowKeys(q, n, r * stride, int(width), k);
            qint64 c = 0;
            for (; c + 4 <= width; c += 4) {
                ++c0[k[c]];
                ++c1[k[c + 1]];
                ++c2[k[c + 2]];
                ++c3[k[c + 3]];
            }
            for (; c < width; ++c)
                ++c0[k[c]];
        }
    } else {
        CountTable& table = *s.table;
        for (qint64 r = 0; r < rows; ++r) {
            rowKeys(q, n, r * stride, int(width), k);
            for (qint64 c = 0; c < width; ++c)
                table.add(k[c]);
        }
    }
}

void KeyCounter::finish(CTesk& histogram)
{
    State& s = *state;
    std::uint32_t largest = 0;
    if (s.dense) {
        for (qint64 key = 0; key < s.jointBins; ++key) {
            std::uint32_t count = s.c[0][key];
            if (s.copies > 1)
                count += s.c[1][key] + s.c[2][key] + s.c[3][key];
            if (count) {
                histogram.histogram.insert(histogram.histogram.cend(), int(key), double(count));
                largest = std::max(largest, count);
            }
        }
    } else {
        for (const auto& entry : s.table->sorted()) {
            histogram.histogram.insert(histogram.histogram.cend(), entry.first, double(entry.second));
            largest = std::max(largest, entry.second);
        }
    }
    // Counts only grow, so the largest final count is the largest value ever reached.
    histogram.maxValue = double(largest);
    histogram.pixelCount = double(s.interior);
}

void countBands(CTesk& histogram, const QList<CDescriptor*>& descriptors, qint64 height,
                qint64 width, OutputBands& bands)
{
    try {
        KeyCounter counter(descriptors, height, width);
        std::vector<const double*> firsts(descriptors.size());
        qint64 rows = 0, stride = 0;
        while (bands.nextBand(firsts.data(), rows, stride))
            counter.addRows(firsts.data(), rows, stride);
        counter.finish(histogram);
    } catch (const std::bad_alloc&) {
        histogram.histogram.clear();
        histogram.maxValue = -1.0;
        histogram.pixelCount = 0.0;
        tesk_detail::reportOutOfMemory();
    }
}

} // namespace tesk_detail

void CTesk::serialize(QTextStream& stream)
{
    for (auto it = histogram.cbegin(); it != histogram.cend(); ++it)
        stream << it.key() << ":" << it.value() << " ";
}

CSvmNode* CTesk::getLibSvmVector()
{
    const std::size_t records = std::size_t(histogram.size()) + 1;
    CSvmNode* nodes = static_cast<CSvmNode*>(std::malloc(records * sizeof(CSvmNode)));
    if (!nodes)
        return nullptr;
    CSvmNode* node = nodes;
    for (auto it = histogram.cbegin(); it != histogram.cend(); ++it, ++node) {
        node->index = it.key();
        node->value = it.value();
    }
    node->index = -1;
    node->value = 0.0;
    return nodes;
}

void CTesk::normalize()
{
    for (auto it = histogram.begin(); it != histogram.end(); ++it)
        it.value() = it.value() / pixelCount;
}

void CTesk::filter(double fraction)
{
    const double threshold = pixelCount * fraction;
    for (auto it = histogram.begin(); it != histogram.end();) {
        if (it.value() < threshold)
            it = histogram.erase(it);
        else
            ++it;
    }
}
