#include "CSystem.h"

#include "CChannelCache.h"
#include "CMatrix.h"
#include "CScaleSpaceCache.h"
#include "CSpecification.h"
#include "CTesk.h"
#include "allocation.h"
#include "global.h"
#include "histogram_strips.h"
#include "matrix_blocks.h"
#include "specification_terms.h"
#include "status_scope.h"

#include <new>

using tesk_detail::KernelBytes;
using tesk_detail::SpecificationTerm;
using tesk_detail::byteFigure;
using tesk_detail::cutSpecification;

CSystem::CSystem(QString specification)
    : CSystem(specification, nullptr)
{
}

CSystem::CSystem(QString specification, CStatus* status)
{
    const tesk_detail::StatusScope scope(status);
    // Every term goes to the list, unknown names too: the list reports those. A term whose
    // kernels would take the system's past the bound is refused here, before anything is built.
    KernelBytes kernels;
    for (const SpecificationTerm& term : cutSpecification(specification)) {
        if (term.kind) {
            const qint64 needed = kernels.total() + kernels.added(*term.kind, term.scale);
            if (needed > CSpecification::maxKernelBytes) {
                tesk_detail::Refusal(SC_BAD_SPECIFICATION)
                    << "ERROR: Kernels too large: '" << term.text << "' would take the kernels to "
                    << byteFigure(needed) << "; the bound is " << byteFigure(CSpecification::maxKernelBytes)
                    << Qt::endl;
                continue;
            }
            kernels.add(*term.kind, term.scale);
        }
        descriptorList.addDescriptor(term.name, term.scale, term.bins);
    }
    descriptorList.createAllRequiredFilters(filterCache);
}

QList<CMatrix*> CSystem::computeDescriptorOutputs(const CImage& image) const
{
    const tesk_detail::BlockReuse call;
    // Both caches are local: nothing of one image survives into the next. They are destroyed in
    // reverse order, the samples before the channels they were made from.
    CChannelCache channelCache(image);
    descriptorList.createAllRequiredChannels(channelCache);
    CScaleSpaceCache scaleSpaceCache(channelCache, filterCache);
    descriptorList.createAllRequiredScales(scaleSpaceCache);
    return descriptorList.applyAll(channelCache, scaleSpaceCache, filterCache);
}

QList<CMatrix*> CSystem::computeDescriptorOutputs(const CImage& image, CStatus* status) const
{
    const tesk_detail::StatusScope scope(status);
    return computeDescriptorOutputs(image);
}

CTesk* CSystem::computeHistogram(const CImage& image, int border, CStatus* status) const
{
    const tesk_detail::StatusScope scope(status);
    return computeHistogram(image, border);
}

CTesk* CSystem::computeHistogram(const CImage& image, int border) const
{
    // One call: the outputs' blocks, released below, are kept for the next picture.
    const tesk_detail::BlockReuse call;
    bool served = false;
    CTesk* strips = tesk_detail::stripHistogram(*this, image, border, served);
    if (served)
        return strips;
    const QList<CMatrix*> outputs = computeDescriptorOutputs(image);
    // A refused construction still yields a histogram: an empty one, with the reason on aout.
    CTesk* histogram = new (std::nothrow) CTesk(outputs, descriptorList, border);
    if (!histogram)
        tesk_detail::reportOutOfMemory();
    for (CMatrix* output : outputs)
        delete output;
    return histogram;
}

size_t CSystem::keptMemory()
{
    return tesk_detail::keptBlockBytes();
}

void CSystem::releaseKeptMemory()
{
    tesk_detail::releaseKeptBlocks();
}
