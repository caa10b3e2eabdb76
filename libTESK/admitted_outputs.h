// Whether a histogram counts a set of descriptor outputs at all: the checks CTesk makes before it
// counts, in its order and with its lines, shared by CTeskGrid so that a grid refuses what a
// histogram refuses, in the same words. Internal to the library (not installed), and hidden from
// its exported symbols.
//
//     const qint64 jointBins = admittedJointBins(outputs, descriptorList, border);
//     if (jointBins == 0)
//         return;   // refused, the reason on aout; or nothing to count
#ifndef LIBTESK_ADMITTED_OUTPUTS_H
#define LIBTESK_ADMITTED_OUTPUTS_H

#include <QList>
#include <QtGlobal>

class CDescriptorList;
class CMatrix;

namespace tesk_detail __attribute__((visibility("hidden"))) {

// The number of joint bins (1 .. INT_MAX) of a histogram of `outputs`, or 0. Zero after one line
// on aout when the outputs and the descriptors differ in number, an output is missing (null, or
// claiming elements without a block), the outputs differ in size, a descriptor has fewer than one
// bin, the joint bins pass INT_MAX, or the border is negative; zero without a line when there are
// neither outputs nor descriptors. An admitted set may still hold no interior inside the border.
qint64 admittedJointBins(const QList<CMatrix*>& outputs, const CDescriptorList& descriptorList, int border);

} // namespace tesk_detail

#endif
