#include "CDescriptorList.h"

#include "CMatrix.h"
#include "global.h"

CDescriptorList::CDescriptorList() = default;

CDescriptorList::~CDescriptorList()
{
    for (CDescriptor* descriptor : descriptors)
        delete descriptor;
}

void CDescriptorList::addDescriptor(QString name, double scale, int bins)
{
    CDescriptor* descriptor = CDescriptor::createDescriptor(name, scale, bins);
    if (!descriptor) {
        // A typo in a specification would otherwise vanish without a trace.
        aout << "ERROR: Unknown descriptor '" << name << "'" << Qt::endl;
        return;
    }
    descriptors.append(descriptor);
}

void CDescriptorList::addDescriptor(DescriptorType type, double scale, int bins)
{
    CDescriptor* descriptor = CDescriptor::createDescriptor(type, scale, bins);
    if (!descriptor) {
        aout << "ERROR: Unknown descriptor type " << static_cast<int>(type) << Qt::endl;
        return;
    }
    descriptors.append(descriptor);
}

void CDescriptorList::createAllRequiredFilters(CFilterCache& filterCache) const
{
    for (CDescriptor* descriptor : descriptors)
        descriptor->createRequiredFilters(filterCache);
}

void CDescriptorList::createAllRequiredScales(CScaleSpaceCache& scaleSpaceCache) const
{
    for (CDescriptor* descriptor : descriptors)
        descriptor->createRequiredScales(scaleSpaceCache);
}

void CDescriptorList::createAllRequiredChannels(CChannelCache& channelCache) const
{
    for (CDescriptor* descriptor : descriptors)
        descriptor->createRequiredChannels(channelCache);
}

QList<CMatrix*> CDescriptorList::applyAll(const CChannelCache& channelCache, const CScaleSpaceCache& scaleSpaceCache,
                                          const CFilterCache& filterCache) const
{
    QList<CMatrix*> outputs;
    outputs.reserve(descriptors.size());
    for (CDescriptor* descriptor : descriptors)
        outputs.append(descriptor->apply(channelCache, scaleSpaceCache, filterCache, nullptr));
    return outputs;
}
