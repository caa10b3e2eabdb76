#include "CScaleSpaceCache.h"

// Being written.
