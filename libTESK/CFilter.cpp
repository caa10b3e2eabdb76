#include "CFilter.h"

// Being written.
