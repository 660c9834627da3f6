// Helpers of the fuzz entries: a rule that must hold for every input (a broken
// one aborts, so the corpus replay in the normal suite fails too), and a quiet
// standard output for long runs (the code under test still formats every
// message; only the writing is dropped).
#pragma once

#include <cstdio>
#include <cstdlib>

namespace fuzz {

inline void Require(bool holds, const char* rule) {
    if (!holds) {
        std::fprintf(stderr, "broken: %s\n", rule);
        std::abort();
    }
}

inline void QuietStdout() {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
}

}  // namespace fuzz
