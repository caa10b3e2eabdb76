#include "CDescriptorList.h"

#include "CMatrix.h"
#include "allocation.h"
#include "global.h"
#include "status_scope.h"

#include <new>

using tesk_detail::reportOutOfMemory;

namespace {

// No exception leaves the library and the descriptor does not leak.
void appendOwned(QList<CDescriptor*>& descriptors, CDescriptor* descriptor)
{
    if (!tesk_detail::appendOrDelete(descriptors, descriptor, descriptor))
        reportOutOfMemory();
}

} // namespace

CDescriptorList::CDescriptorList() = default;

CDescriptorList::~CDescriptorList()
{
    for (CDescriptor* descriptor : descriptors)
        delete descriptor;
}

void CDescriptorList::addDescriptor(QString name, double scale, int bins, CStatus* status)
{
    const tesk_detail::StatusScope scope(status);
    addDescriptor(name, scale, bins);
}

void CDescriptorList::addDescriptor(DescriptorType type, double scale, int bins, CStatus* status)
{
    const tesk_detail::StatusScope scope(status);
    addDescriptor(type, scale, bins);
}

void CDescriptorList::addDescriptor(QString name, double scale, int bins)
{
    CDescriptor* descriptor = CDescriptor::createDescriptor(name, scale, bins);
    if (!descriptor) {
        // A typo in a specification would otherwise vanish without a trace.
        tesk_detail::Refusal(SC_BAD_SPECIFICATION) << "ERROR: Unknown descriptor '" << name << "'" << Qt::endl;
        return;
    }
    appendOwned(descriptors, descriptor);
}

void CDescriptorList::addDescriptor(DescriptorType type, double scale, int bins)
{
    CDescriptor* descriptor = CDescriptor::createDescriptor(type, scale, bins);
    if (!descriptor) {
        tesk_detail::Refusal(SC_BAD_SPECIFICATION)
            << "ERROR: Unknown descriptor type " << static_cast<int>(type) << Qt::endl;
        return;
    }
    appendOwned(descriptors, descriptor);
}

void CDescriptorList::createAllRequiredFilters(CFilterCache& filterCache) const
{
    for (CDescriptor* descriptor : descriptors)
        if (descriptor)
            descriptor->createRequiredFilters(filterCache);
}

void CDescriptorList::createAllRequiredScales(CScaleSpaceCache& scaleSpaceCache) const
{
    for (CDescriptor* descriptor : descriptors)
        if (descriptor)
            descriptor->createRequiredScales(scaleSpaceCache);
}

void CDescriptorList::createAllRequiredChannels(CChannelCache& channelCache) const
{
    for (CDescriptor* descriptor : descriptors)
        if (descriptor)
            descriptor->createRequiredChannels(channelCache);
}

QList<CMatrix*> CDescriptorList::applyAll(const CChannelCache& channelCache, const CScaleSpaceCache& scaleSpaceCache,
                                          const CFilterCache& filterCache) const
{
    QList<CMatrix*> outputs;
    try {
        // Reserved up front, so that no append below allocates and no output can leak.
        outputs.reserve(descriptors.size());
    } catch (const std::bad_alloc&) {
        reportOutOfMemory();
        return outputs;
    }
    // `descriptors` is public: a null entry someone appended gets a null output in its place, so
    // that entry i stays the output of descriptor i (the histogram refuses it).
    for (CDescriptor* descriptor : descriptors)
        outputs.append(descriptor ? descriptor->apply(channelCache, scaleSpaceCache, filterCache, nullptr)
                                  : nullptr);
    return outputs;
}
