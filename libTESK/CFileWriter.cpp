#include "CFileWriter.h"

// Being written.
