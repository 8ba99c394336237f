#pragma once

#include <cstdio>
#include <cstdlib>

// An invariant a fuzz target asserts: a broken one is a finding, reported by libFuzzer with
// the input that broke it.
#define FUZZ_CHECK(condition)                                                           \
    do {                                                                                \
        if (!(condition)) {                                                             \
            std::fprintf(stderr, "invariant broken at %s:%d: %s\n", __FILE__, __LINE__, \
                         #condition);                                                   \
            std::abort();                                                               \
        }                                                                               \
    } while (false)
