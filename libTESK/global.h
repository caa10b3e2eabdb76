// The library's two console streams.
//
// Every diagnostic of the library ("ERROR: ..." lines, matrix printing, timer reports) goes to
// `aout`, a QTextStream over the process's standard output. `aerr`, over standard error, is offered
// to callers; the library itself never writes to it. Both are process-wide and unsynchronised:
// use the library from one thread at a time.
//
//     aout << "computing " << fileName << Qt::endl;
//
// A caller that wants the library's messages elsewhere points the stream at another device, for
// example `aout.setDevice(&someFile)` or `aout.setString(&text)`.
#ifndef LIBTESK_GLOBAL_H
#define LIBTESK_GLOBAL_H

#include <QTextStream>

extern QTextStream aout;
extern QTextStream aerr;

#endif
