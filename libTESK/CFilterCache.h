// The filters of one descriptor system, each built once from its key and applied by key.
//
//     CFilterCache cache;
//     cache.createFilter(CGaussianFilterInfo(2.0));                 // once, while setting up
//     CMatrix* smooth = cache.applyFilter(CGaussianFilterInfo(2.0), channel, nullptr);
//     delete smooth;
//
// Lookups walk `filters` from the first entry and compare the held filter's key with the
// requested one through the held key's operator==; the first match wins. Scales match only when
// exactly equal. Entries are only appended. The list stays short (one filter per distinct scale
// and per pair of derivative orders), so no index is kept.
//
// Not copyable: it owns its filters, and a copy would delete them twice.
#ifndef LIBTESK_CFILTERCACHE_H
#define LIBTESK_CFILTERCACHE_H

#include "CFilter.h"

#include <QList>

class CStatus;

class CFilterCache
{
public:
    // In order of registration; null entries are skipped. Owned by the cache; valid until the
    // cache is destroyed.
    QList<CFilter*> filters;

    CFilterCache();
    // Deletes every held filter once, with its copy of its key.
    ~CFilterCache();
    CFilterCache(const CFilterCache&) = delete;
    CFilterCache& operator=(const CFilterCache&) = delete;

    // Makes sure a filter for the key is held, building it on first sight. True when one is held
    // afterwards; false, silently and with the cache unchanged, when the key builds no filter
    // (unknown kind, a scale that builds no kernel, a failed allocation). The key is not kept.
    bool createFilter(const CFilterInfo& info);

    // Applies the held filter for the key to `input` into `output` (resized when needed) and
    // returns the filter's result; with `output` null the result is a new matrix. The caller owns
    // the returned matrix and deletes it. A key that was never registered writes
    // "ERROR: filter not found" and returns `output` exactly as passed, with `input` and `output`
    // untouched.
    CMatrix* applyFilter(const CFilterInfo& info, const CMatrix& input, CMatrix* output) const;
    // The same; `status` (may be null) gets SC_FILTER_NOT_FOUND for a key never registered, and
    // the filter's own refusals (SC_OUT_OF_MEMORY) (CStatus.h).
    CMatrix* applyFilter(const CFilterInfo& info, const CMatrix& input, CMatrix* output, CStatus* status) const;

private:
    CFilter* find(const CFilterInfo& info) const;
};

#endif
