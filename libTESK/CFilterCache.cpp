/*
 * Keeps a growing list of filters behind one private lookup: registration uses it to avoid
 * building the same key twice, and application uses it to pick the filter to run. A key has to be
 * registered before it is applied, because applying is const and never builds a missing filter.
 */
#include "CFilterCache.h"

#include "allocation.h"
#include "global.h"
#include "status_scope.h"


CFilterCache::CFilterCache() = default;

CFilterCache::~CFilterCache()
{
    for (CFilter* filter : filters)
        delete filter;
}

CFilter* CFilterCache::find(const CFilterInfo& info) const
{
    for (CFilter* filter : filters) {
        // The held key's class decides which comparison runs.
        if (filter && filter->info && *filter->info == info)
            return filter;
    }
    return nullptr;
}

bool CFilterCache::createFilter(const CFilterInfo& info)
{
    if (find(info))
        return true;
    CFilter* filter = CFilter::createFilter(info);
    if (!filter)
        return false;
    // A failed append deletes the new filter and gives false, so it neither leaks nor counts as
    // registered.
    return tesk_detail::appendOrDelete(filters, filter, filter);
}

CMatrix* CFilterCache::applyFilter(const CFilterInfo& info, const CMatrix& input, CMatrix* output,
                                   CStatus* status) const
{
    const tesk_detail::StatusScope scope(status);
    return applyFilter(info, input, output);
}

CMatrix* CFilterCache::applyFilter(const CFilterInfo& info, const CMatrix& input,
                                   CMatrix* output) const
{
    const CFilter* filter = find(info);
    if (!filter) {
        tesk_detail::Refusal(SC_FILTER_NOT_FOUND) << "ERROR: filter not found" << Qt::endl;
        return output;
    }
    return filter->apply(input, output);
}
