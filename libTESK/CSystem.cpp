#include "CSystem.h"

// Being written.
