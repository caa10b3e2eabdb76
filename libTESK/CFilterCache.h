// The filters of one descriptor system, each built once from its key and applied by key.
//
//     CFilterCache cache;
//     cache.createFilter(CGaussianFilterInfo(2.0));
//     CMatrix* smooth = cache.applyFilter(CGaussianFilterInfo(2.0), channel, nullptr);   // caller deletes
//
// Lookups are linear, first match wins. Not copyable: it owns its filters.
#ifndef LIBTESK_CFILTERCACHE_H
#define LIBTESK_CFILTERCACHE_H

#include "CFilter.h"

#include <QList>

class CFilterCache
{
public:
    QList<CFilter*> filters;   // owned, in order of registration

    CFilterCache();
    ~CFilterCache();
    CFilterCache(const CFilterCache&) = delete;
    CFilterCache& operator=(const CFilterCache&) = delete;

    // Makes sure a filter for the key is held; false when the key builds no filter.
    bool createFilter(const CFilterInfo& info);
    // Applies the held filter for the key. With `output` null the caller owns the returned matrix
    // and deletes it. An unknown key writes "ERROR: filter not found" and returns `output` as
    // passed.
    CMatrix* applyFilter(const CFilterInfo& info, const CMatrix& input, CMatrix* output) const;
};

#endif
