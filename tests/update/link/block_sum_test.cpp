// The media/BL2 block sum: worked examples, tails, unaligned starts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "ZrvBlockSum.h"

namespace {

// Checks checksum_64K against hand-worked sums, refused lengths and a plain reference loop. The
// helper copies the text without its terminator, so only the visible characters are summed.
uint32_t sum_of(const char* text) {
    std::vector<char> copy(text, text + std::strlen(text));
    return checksum_64K(copy.data(), static_cast<int>(copy.size()));
}

TEST(BlockSum, WorkedExamples) {
    // Bytes form little-endian words and a short tail is padded with zeros: "abcde" gives
    // 0x64636261 + 0x65 = 0x646362C6.
    EXPECT_EQ(sum_of("abc"), 0x00636261u);
    EXPECT_EQ(sum_of("abcd"), 0x64636261u);
    EXPECT_EQ(sum_of("abcde"), 0x646362C6u);
}

TEST(BlockSum, EmptyAndNegativeLengthsSumNothing) {
    unsigned char byte = 0xFF;
    EXPECT_EQ(checksum_64K(&byte, 0), 0u);
    EXPECT_EQ(checksum_64K(&byte, -4), 0u);
}

TEST(BlockSum, WrapsAndMatchesWordLoopAtAnyAlignment) {
    // The 7 spare bytes keep the longest case, offset 3 plus 65536 bytes, inside the buffer.
    std::vector<unsigned char> data(65536 + 7);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<unsigned char>(0xF7 * i + 13);
    }
    for (size_t offset : {0u, 1u, 2u, 3u}) {
        for (int length : {1, 2, 3, 4, 5, 4095, 4096, 65535, 65536}) {
            uint32_t expected = 0;
            for (int i = 0; i < length; ++i) {
                expected += static_cast<uint32_t>(data[offset + i]) << (8 * (i % 4));
            }
            EXPECT_EQ(checksum_64K(data.data() + offset, length), expected)
                << "offset " << offset << " length " << length;
        }
    }
}

}  // namespace
