// The fuzz harnesses hand the code under test an exact-size copy of the input:
// under AddressSanitizer a read one byte past it must be reported.
#include <gtest/gtest.h>

#include <cstring>

#include "exact_copy.h"

#if defined(__SANITIZE_ADDRESS__)
#define FUZZ_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FUZZ_TEST_ASAN 1
#endif
#endif

namespace {

TEST(FuzzExactCopy, HoldsTheInputAndNothingPastIt) {
    const uint8_t input[] = {1, 2, 3};
    const auto copy = fuzz::ExactCopy(input, sizeof input);
    EXPECT_EQ(std::memcmp(copy.get(), input, sizeof input), 0);
#ifndef FUZZ_TEST_ASAN
    GTEST_SKIP() << "a read past the copy is seen only under AddressSanitizer";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            volatile uint8_t past = copy[sizeof input];
            (void)past;
        },
        "heap-buffer-overflow");
#endif
}

}  // namespace
