#include "CPerformance.h"

// Being written.
