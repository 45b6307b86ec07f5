/*
 * Prints the failed check to standard error, then aborts the process.
 */
#include <cstdio>
#include <cstdlib>

#include "fuzz/FuzzTargets.h"

namespace zel::fuzz {

void Violated(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

}  // namespace zel::fuzz
