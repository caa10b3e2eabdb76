#include "CDescriptor.h"

// Being written.
