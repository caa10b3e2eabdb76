// The harnesses' one assertion: a failed check aborts, which libFuzzer records as a crash with the
// input that caused it.
#ifndef TESK_FUZZ_FUZZCHECK_H
#define TESK_FUZZ_FUZZCHECK_H

#include <cstdio>
#include <cstdlib>

#define CHECK(condition)                                                                           \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #condition);          \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

#endif
