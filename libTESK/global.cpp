#include "global.h"

#include <QIODevice>

#include <cstdio>

// Defined in one unit, so their order is fixed: constructed aout first, destroyed aerr first.
QTextStream aout(stdout, QIODevice::ReadWrite);
QTextStream aerr(stderr, QIODevice::ReadWrite);
