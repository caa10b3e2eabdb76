#include "CFilterCache.h"

// Being written.
