// Where things are, kept: the interior cut into N x N cells and one joint histogram per cell,
// counted from the same descriptor outputs, for objects that are recognised by their layout.
//
//     CTeskGrid* grid = CTeskGrid::compute(system, image, 6, 2);   // the caller deletes it
//     CTesk features = grid->concatenated();   // each cell normalised, keys offset per cell
//     CSvmNode* nodes = features.getLibSvmVector();                  // released with free()
//     delete grid;
//
// Cells: the interior of H rows and W columns is cut at rows border + floor(i * H / N) and columns
// border + floor(j * W / N), i, j = 0 .. N, so cell sizes differ by at most one pixel. Cell (i, j)
// is number i * N + j (row-major). Each cell is counted exactly as CTesk counts a whole interior
// (same quantisation, same clamp into the end bins).
//
// Refusals leave no cells and write one line, the first that applies:
//   the refusals of CTesk for the outputs, the list and the border, in its wording;
//   "ERROR: the grid needs at least one cell across. " (N < 1);
//   "ERROR: the grid has more cells across than the interior has pixels. " (N > H or N > W);
//   "ERROR: too many bins for one histogram. " (N * N * product of the bin counts beyond
//   2^31 - 1, the largest key of the concatenated histogram).
// When the border leaves no interior there are no cells and nothing is written, as for CTesk.
//
// The members are public and read directly. Copyable: it is a value.
#ifndef LIBTESK_CTESKGRID_H
#define LIBTESK_CTESKGRID_H

#include "CTesk.h"

#include <QList>

class CDescriptorList;
class CImage;
class CMatrix;
class CStatus;
class CSystem;

class CTeskGrid
{
public:
    int size = 0;           // N, the cells across and down; 0 when refused
    qint64 cellKeys = 0;    // the product of the bin counts: the keys one cell's histogram spans
    QList<CTesk> cells;     // N * N histograms of counts, row-major; empty when refused

    // Counts every cell of the interior `border` in from each edge. `outputs[i]` belongs to
    // descriptorList.descriptors[i]; the matrices are only read and stay the caller's.
    // Precondition: each matrix's block holds its rows * cols elements.
    CTeskGrid(const QList<CMatrix*>& outputs, const CDescriptorList& descriptorList, int border, int n);
    // The same grid; `status` (may be null) gets the refusal (CStatus.h): CTesk's codes for its
    // refusals, SC_BAD_ARGUMENT for N < 1 and for more cells across than the interior has pixels,
    // SC_TOO_MANY_BINS, SC_OUT_OF_MEMORY.
    CTeskGrid(const QList<CMatrix*>& outputs, const CDescriptorList& descriptorList, int border, int n,
              CStatus* status);

    // The grid of the image's descriptor outputs under the system, formed a band of rows at a time
    // as CSystem::computeHistogram forms a histogram (and on the same whole-matrix path where the
    // bands step aside, or the grid is refused); the cells are those of the constructor over the
    // whole outputs, bit for bit. The blocks it releases are kept for the next call (CSystem.h).
    // Null only when memory is exhausted ("ERROR: Out of memory!"). The caller owns the returned
    // grid and deletes it.
    static CTeskGrid* compute(const CSystem& system, const CImage& image, int border, int n);
    // The same grid; `status` (may be null) gets the first refusal of the call (CStatus.h), the
    // constructor's and those of CSystem::computeHistogram.
    static CTeskGrid* compute(const CSystem& system, const CImage& image, int border, int n, CStatus* status);

    // One histogram of all cells: cell c's bins divided by that cell's pixel count, under the keys
    // c * cellKeys + key, in ascending key order. pixelCount is the sum of the cells' counts and
    // maxValue the largest count of any cell's bin; empty (pixelCount 0, maxValue -1.0) without
    // cells. With N = 1 it equals the whole interior's histogram after CTesk::normalize.
    CTesk concatenated() const;
};

#endif
