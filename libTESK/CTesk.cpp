#include "CTesk.h"

// Being written.
