#include "CTeskComparison.h"

// Being written.
