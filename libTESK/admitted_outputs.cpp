/*
 * Checks a set of descriptor outputs against its descriptor list and multiplies the bin counts
 * into the joint key range. The order matters: equal, non-zero list sizes make outputs[0] exist,
 * and the null check makes each entry's dimensions readable. The first failure writes its line and
 * returns 0, so one call reports a single reason.
 */
#include "admitted_outputs.h"

#include "CDescriptorList.h"
#include "CMatrix.h"
#include "global.h"
#include "status_scope.h"

#include <climits>

namespace tesk_detail {

qint64 admittedJointBins(const QList<CMatrix*>& outputs, const CDescriptorList& descriptorList, int border)
{
    const QList<CDescriptor*>& descriptors = descriptorList.descriptors;
    if (outputs.size() != descriptors.size()) {
        tesk_detail::Refusal(SC_MISMATCHED_OUTPUTS)
            << "ERROR: The size of the descriptor list does not match the size of the outputs list. "
            << Qt::endl;
        return 0;
    }
    const int n = int(outputs.size());
    // The sizes are equal here, so both lists are empty; returning now keeps outputs[0] below from
    // being read.
    if (n == 0)
        return 0;

    // A matrix of 0 rows and no block passes, as it has no elements to read.
    for (const CMatrix* output : outputs) {
        // A matrix that claims elements but holds no block cannot be read either.
        if (!output || (!output->data && output->rows > 0 && output->cols > 0)) {
            tesk_detail::Refusal(SC_MISSING_OUTPUT) << "ERROR: a filter output is missing. " << Qt::endl;
            return 0;
        }
    }
    const int rows = outputs[0]->rows;
    const int cols = outputs[0]->cols;
    for (const CMatrix* output : outputs) {
        if (output->rows != rows || output->cols != cols) {
            tesk_detail::Refusal(SC_MISMATCHED_OUTPUTS)
                << "ERROR: the filter outputs have different dimensions. " << Qt::endl;
            return 0;
        }
    }
    // Done before multiplying, so the product is at least 1 and 0 can only mean no histogram.
    for (const CDescriptor* descriptor : descriptors) {
        if (!descriptor || descriptor->bins < 1) {
            tesk_detail::Refusal(SC_TOO_FEW_BINS) << "ERROR: every descriptor needs at least one bin. " << Qt::endl;
            return 0;
        }
    }
    qint64 jointBins = 1;
    for (const CDescriptor* descriptor : descriptors) {
        jointBins *= descriptor->bins;   // stays below 2^62: checked after every factor
        // With 16 bins each, seven descriptors give 2^28 and pass; the eighth gives 2^32 and is
        // refused.
        if (jointBins > INT_MAX) {
            tesk_detail::Refusal(SC_TOO_MANY_BINS) << "ERROR: too many bins for one histogram. " << Qt::endl;
            return 0;
        }
    }
    if (border < 0) {
        tesk_detail::Refusal(SC_BAD_ARGUMENT) << "ERROR: the border must not be negative. " << Qt::endl;
        return 0;
    }
    return jointBins;
}

} // namespace tesk_detail
