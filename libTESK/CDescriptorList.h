// The ordered, owning list of a system's descriptors.
//
//     CDescriptorList list;
//     list.addDescriptor("Lx", 2.0, 16);
//     list.addDescriptor(DT_Ly, 2.0, 16);
//     list.createAllRequiredFilters(filterCache);
//
// The order of the list is the order of the outputs of applyAll and of the digits of the joint
// bin key (the first descriptor is the least significant digit). The list owns its descriptors
// and deletes each once, first to last. addDescriptor never appends a null entry; one appended to
// `descriptors` directly is passed over by the preparation calls and gives a null output in
// applyAll. Not copyable.
#ifndef LIBTESK_CDESCRIPTORLIST_H
#define LIBTESK_CDESCRIPTORLIST_H

#include "CDescriptor.h"

#include <QList>
#include <QString>

class CStatus;

class CDescriptorList
{
public:
    QList<CDescriptor*> descriptors;   // owned; read directly by CTesk

    CDescriptorList();
    ~CDescriptorList();
    CDescriptorList(const CDescriptorList&) = delete;
    CDescriptorList& operator=(const CDescriptorList&) = delete;

    // Appends the named descriptor. A name that is none of the six kinds appends nothing and
    // writes the line ERROR: Unknown descriptor 'NAME' (the name exactly as given).
    void addDescriptor(QString name, double scale, int bins);
    // Appends a descriptor of the kind. Another kind appends nothing and writes the line
    // ERROR: Unknown descriptor type N.
    void addDescriptor(DescriptorType type, double scale, int bins);
    // The same two; `status` (may be null) gets SC_BAD_SPECIFICATION for a name or kind that is
    // none of the six, SC_OUT_OF_MEMORY when the list cannot grow (CStatus.h).
    void addDescriptor(QString name, double scale, int bins, CStatus* status);
    void addDescriptor(DescriptorType type, double scale, int bins, CStatus* status);

    void createAllRequiredFilters(CFilterCache& filterCache) const;
    void createAllRequiredScales(CScaleSpaceCache& scaleSpaceCache) const;
    void createAllRequiredChannels(CChannelCache& channelCache) const;
    // One new output per descriptor, in list order. The caller owns the returned matrices and
    // deletes them.
    QList<CMatrix*> applyAll(const CChannelCache& channelCache, const CScaleSpaceCache& scaleSpaceCache,
                             const CFilterCache& filterCache) const;
};

#endif
