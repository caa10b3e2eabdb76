#include "CImage.h"

// Being written.
