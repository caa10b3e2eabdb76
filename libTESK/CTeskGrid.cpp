#include "CTeskGrid.h"

#include "CDescriptorList.h"
#include "CMatrix.h"
#include "CSystem.h"
#include "admitted_outputs.h"
#include "allocation.h"
#include "global.h"
#include "histogram_strips.h"
#include "matrix_blocks.h"
#include "status_scope.h"

#include <QtGlobal>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace {

// A histogram with no bins, made through the constructor's silent case of two empty lists.
CTesk emptyHistogram()
{
    static const CDescriptorList noDescriptors;
    return CTesk(QList<CMatrix*>(), noDescriptors, 0);
}

} // namespace

CTeskGrid::CTeskGrid(const QList<CMatrix*>& outputs, const CDescriptorList& descriptorList, int border, int n)
{
    if (outputs.isEmpty() && descriptorList.descriptors.isEmpty())
        return;
    // Refused as CTesk refuses, in its words.
    const qint64 jointBins = tesk_detail::admittedJointBins(outputs, descriptorList, border);
    if (jointBins == 0)
        return;
    // An output without a block has no elements either (else it was refused): CTesk counts nothing
    // of it and says nothing, and neither does the grid.
    for (const CMatrix* output : outputs)
        if (!output->data)
            return;
    if (n < 1) {
        tesk_detail::Refusal(SC_BAD_ARGUMENT) << "ERROR: the grid needs at least one cell across. " << Qt::endl;
        return;
    }
    const qint64 rows = outputs[0]->rows;
    const qint64 cols = outputs[0]->cols;
    const qint64 height = rows - 2 * qint64(border);
    const qint64 width = cols - 2 * qint64(border);
    if (height <= 0 || width <= 0)
        return;
    if (n > height || n > width) {
        tesk_detail::Refusal(SC_BAD_ARGUMENT)
            << "ERROR: the grid has more cells across than the interior has pixels. " << Qt::endl;
        return;
    }
    // Two divisions, as n * n alone may pass 2^62.
    if (jointBins > INT_MAX / n || jointBins * n > INT_MAX / n) {
        tesk_detail::Refusal(SC_TOO_MANY_BINS) << "ERROR: too many bins for one histogram. " << Qt::endl;
        return;
    }

    try {
        // Each cell is copied out of the outputs and counted whole: the counting stays CTesk's own.
        QList<CTesk> counted;
        counted.reserve(n * n);
        QList<CMatrix*> pieces;
        std::vector<CMatrix> storage(size_t(outputs.size()));
        for (CMatrix& piece : storage)
            pieces.append(&piece);
        for (int i = 0; i < n; ++i) {
            const qint64 top = border + i * height / n;
            const qint64 bottom = border + (i + 1) * height / n;
            for (int j = 0; j < n; ++j) {
                const qint64 left = border + j * width / n;
                const qint64 right = border + (j + 1) * width / n;
                for (qsizetype t = 0; t < outputs.size(); ++t) {
                    CMatrix& piece = storage[size_t(t)];
                    piece.resize(int(bottom - top), int(right - left));
                    if (!piece.data)
                        return;   // resize has reported the exhausted memory
                    for (qint64 r = top; r < bottom; ++r)
                        std::memcpy(piece.data + (r - top) * (right - left), outputs[t]->data + r * cols + left,
                                    size_t(right - left) * sizeof(double));
                }
                CTesk cell(pieces, descriptorList, 0);
                if (cell.pixelCount <= 0.0)
                    return;   // refused while counting, with its line written
                counted.append(std::move(cell));
            }
        }
        cells = std::move(counted);
        size = n;
        cellKeys = jointBins;
    } catch (const std::bad_alloc&) {
        tesk_detail::reportOutOfMemory();
    }
}

CTeskGrid::CTeskGrid(const QList<CMatrix*>& outputs, const CDescriptorList& descriptorList, int border, int n,
                     CStatus* status)
{
    const tesk_detail::StatusScope scope(status);
    *this = CTeskGrid(outputs, descriptorList, border, n);
}

CTeskGrid* CTeskGrid::compute(const CSystem& system, const CImage& image, int border, int n, CStatus* status)
{
    const tesk_detail::StatusScope scope(status);
    return compute(system, image, border, n);
}

CTeskGrid* CTeskGrid::compute(const CSystem& system, const CImage& image, int border, int n)
{
    // One call, as computeHistogram: the blocks it releases are kept for the next picture.
    const tesk_detail::BlockReuse call;
    bool served = false;
    CTeskGrid* strips = tesk_detail::stripGrid(system, image, border, n, served);
    if (served)
        return strips;
    const QList<CMatrix*> outputs = system.computeDescriptorOutputs(image);
    CTeskGrid* grid = new (std::nothrow) CTeskGrid(outputs, system.descriptorList, border, n);
    if (!grid)
        tesk_detail::reportOutOfMemory();
    qDeleteAll(outputs);
    return grid;
}

CTesk CTeskGrid::concatenated() const
{
    CTesk joined = emptyHistogram();
    if (cells.isEmpty())
        return joined;
    double pixels = 0.0;
    double largest = -1.0;
    for (qsizetype c = 0; c < cells.size(); ++c) {
        const CTesk& cell = cells[c];
        const qint64 offset = qint64(c) * cellKeys;
        for (auto it = cell.histogram.cbegin(); it != cell.histogram.cend(); ++it)
            joined.histogram.insert(joined.histogram.cend(), int(offset + it.key()), it.value() / cell.pixelCount);
        pixels += cell.pixelCount;
        largest = std::max(largest, cell.maxValue);
    }
    joined.pixelCount = pixels;
    joined.maxValue = largest;
    return joined;
}
