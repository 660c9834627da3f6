// Device-free pieces of the request layer: the 16-bit checksum against a
// byte-by-byte reference, the field store and the tick arithmetic.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "UsbRomDrv.h"
#include "ZrvTick.h"

namespace {

// RFC 1071 as written: one 16-bit word at a time into 64 bits.
uint64_t ReferenceSum(const uint8_t* bytes, size_t size) {
    uint64_t sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2) sum += bytes[i] | (bytes[i + 1] << 8);
    if (size % 2) sum += bytes[size - 1];
    return sum;
}

uint16_t ReferenceChecksum(const uint8_t* bytes, size_t size) {
    uint64_t sum = ReferenceSum(bytes, size);
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum += sum >> 16;
    return static_cast<uint16_t>(~sum);
}

TEST(Checksum, Examples) {
    EXPECT_EQ(checksum("abc", 3), 0x9D3B);
    EXPECT_EQ(checksum("", 0), 0xFFFF);
    EXPECT_EQ(checksum("abc", -1), 0xFFFF);
    EXPECT_EQ(checksum_add("abc", 3), 0x62C4u);
}

// Lengths around the lane size of the fast loop, odd and even, from odd
// (unaligned) starts, and buffers of all 0xFF bytes whose sum needs the
// second fold.
TEST(Checksum, SameAsTheReference) {
    std::mt19937 random(7);
    std::vector<uint8_t> bytes(300001);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    for (size_t length : {1u, 2u, 15u, 16u, 17u, 4095u, 65536u, 131071u, 131072u, 131073u, 262147u, 300000u}) {
        for (size_t start : {0u, 1u}) {
            EXPECT_EQ(checksum(bytes.data() + start, static_cast<int32_t>(length)),
                      ReferenceChecksum(bytes.data() + start, length))
                << length << " from " << start;
        }
    }
    const std::vector<uint8_t> ones(270000, 0xFF);
    for (size_t length : {2u, 3u, 131072u, 131073u, 270000u})
        EXPECT_EQ(checksum(ones.data(), static_cast<int32_t>(length)), ReferenceChecksum(ones.data(), length))
            << length;
}

// The sum itself, not only its fold: every length 0..80 and the lengths
// around the 8-byte loads and their fold after 65536 loads (524288 bytes),
// from all eight alignments; all-0xFF buffers give each 32-bit half of the
// accumulators its largest value.
TEST(Checksum, SumSameAsTheReferenceForEveryLengthAndStart) {
    std::mt19937 random(11);
    std::vector<uint8_t> bytes(1100000);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    std::vector<size_t> lengths;
    for (size_t length = 0; length <= 80; ++length) lengths.push_back(length);
    for (size_t length : {4095u, 4096u, 65536u, 524280u, 524287u, 524288u, 524289u, 524296u, 1048583u})
        lengths.push_back(length);
    const std::vector<uint8_t> ones(bytes.size(), 0xFF);
    for (const std::vector<uint8_t>* buffer : {&std::as_const(bytes), &ones}) {
        for (size_t length : lengths) {
            for (size_t start = 0; start < 8; ++start) {
                EXPECT_EQ(checksum_add(buffer->data() + start, static_cast<int32_t>(length)),
                          ReferenceSum(buffer->data() + start, length))
                    << length << " from " << start;
            }
        }
    }
}

TEST(Itoa1, LittleEndian) {
    uint8_t out[4] = {};
    itoa1(0x12345678, out);
    EXPECT_EQ(out[0], 0x78);
    EXPECT_EQ(out[3], 0x12);
    itoa1(-2, out);
    EXPECT_EQ(out[0], 0xFE);
    EXPECT_EQ(out[3], 0xFF);
}

TEST(Tick, ElapsedAcrossTheWrap) {
    EXPECT_EQ(tick_elapsed(4294967000u, 704u), 1000u);
    EXPECT_EQ(tick_elapsed(5u, 5u), 0u);
    EXPECT_EQ(GetTickCount() - timeGetTime(), 0u);
}

}  // namespace
