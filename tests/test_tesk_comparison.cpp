#include <gtest/gtest.h>

// Being written.
