#include "CChannelCache.h"

// Being written.
