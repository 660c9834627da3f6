// Wire arithmetic of the link, checked without a device.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "ZrvLinkWire.h"

namespace {

using zrv_wire::LargeBlockPlan;

// A 128-byte large-memory record with total length L and block size field B,
// as the request layer builds it.
std::vector<uint8_t> LongRecord(uint32_t total, uint16_t block_field) {
    std::vector<uint8_t> record(128, 0);
    // The total goes into bytes 4..7, lowest byte first, so 0x10000 is stored as 00 00 01 00.
    for (int i = 0; i < 4; ++i) record[4 + i] = static_cast<uint8_t>(total >> (8 * i));
    record[64] = static_cast<uint8_t>(block_field & 0xFF);
    record[65] = static_cast<uint8_t>(block_field >> 8);
    return record;
}

// One row of the plan table. Both expected results are 16 bits wide, so a count that does not fit
// must be written here already cut.
struct BlockCase {
    uint32_t total;
    uint16_t block_field;
    uint32_t in_len;  // 128 (long record) or 16 (no block size field)
    uint16_t want_size;
    uint16_t want_count;
};

class LargeBlockPlanTest : public ::testing::TestWithParam<BlockCase> {};

TEST_P(LargeBlockPlanTest, SizeAndCount) {
    const BlockCase& c = GetParam();
    // The buffer is 128 bytes even when in_len is 16. In that row the value 512 really is present
    // at byte 64, and a plan that read it would give 512 instead of 4096.
    std::vector<uint8_t> record = LongRecord(c.total, c.block_field);
    ASSERT_TRUE(zrv_wire::large_block_record_ok(c.in_len));
    const LargeBlockPlan plan = zrv_wire::plan_large_block(record.data(), c.in_len);
    EXPECT_EQ(plan.block_size, c.want_size);
    EXPECT_EQ(plan.block_count, c.want_count);
    EXPECT_EQ(plan.total_length, c.total);
}

// The count is the total divided by the block size, rounded up: 0x1001 + 0xFFF = 0x2000, which is
// 2 blocks of 0x1000. In the last row 0xFFFFFFFF + 0xFFF wraps to 0xFFE, which is less than one
// block, so the count is 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, LargeBlockPlanTest,
    ::testing::Values(BlockCase{0x10000, 0x1000, 128, 0x1000, 16},
                      BlockCase{0x1001, 0x1000, 128, 0x1000, 2},
                      BlockCase{0, 0x1000, 128, 0x1000, 0},
                      BlockCase{0x10000, 0, 128, 4096, 16},      // B 0 -> 4096
                      BlockCase{0x10000, 5000, 128, 4096, 16},   // B above 4096 -> 4096
                      BlockCase{0x10000, 512, 16, 4096, 16},     // exactly 16: field ignored
                      BlockCase{1, 512, 128, 512, 1},
                      BlockCase{0x2000000, 0x200, 128, 0x200, 0},  // 0x10000 blocks: cut to 16 bits
                      // Unsigned 32-bit arithmetic: L + B - 1 wraps.
                      BlockCase{0xFFFFFFFF, 0x1000, 128, 0x1000, 0}));

// A length of 65 holds byte 64 but not byte 65, so 66 is the first length above 16 that contains
// the whole field.
TEST(LargeBlockRecord, ShortLongRecordsAreRefused) {
    // Longer than 16 but not reaching the block size at bytes 64..65.
    for (uint32_t in_len : {0u, 15u, 17u, 32u, 65u}) EXPECT_FALSE(zrv_wire::large_block_record_ok(in_len)) << in_len;
    for (uint32_t in_len : {16u, 66u, 128u}) EXPECT_TRUE(zrv_wire::large_block_record_ok(in_len)) << in_len;
}

TEST(PasswordSum, BytesCountAsSigned) {
    struct Case {
        std::vector<uint8_t> bytes;
        int32_t sum;
        uint16_t value;
    };
    // The value is the low 16 bits of the signed sum: 0x41 + 0x80 counts as 65 - 128 = -63, which
    // becomes 0xFFC1. Read as unsigned, the same bytes would give 0xC1.
    const std::vector<Case> cases = {
        {{}, 0, 0},
        {{0x01, 0x02, 0x7F}, 0x82, 0x82},
        {{0x80}, -128, 0xFF80},
        {{0xFF, 0xFF}, -2, 0xFFFE},
        {{0x41, 0x80}, 0x41 - 128, 0xFFC1},
        {std::vector<uint8_t>(64, 0xFF), -64, 0xFFC0},
        {std::vector<uint8_t>(64, 0x7F), 64 * 127, 64 * 127},
    };
    for (const Case& c : cases) {
        const int32_t sum = zrv_wire::password_sum(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(sum, c.sum);
        EXPECT_EQ(zrv_wire::password_value(sum), c.value);
    }
}

TEST(LittleEndian, LoadsAreByteOrderIndependent) {
    const std::array<uint8_t, 4> bytes = {0x10, 0x56, 0x34, 0x12};
    EXPECT_EQ(zrv_wire::load_le32(bytes.data()), 0x12345610u);
    EXPECT_EQ(zrv_wire::load_le16(bytes.data()), 0x5610u);
    EXPECT_EQ(zrv_wire::address_high(0x12345610u), 0x1234u);
    EXPECT_EQ(zrv_wire::address_low(0x12345610u), 0x5610u);
    // 0x0100 has two different bytes, so storing them in the wrong order would fail here.
    std::array<uint8_t, 2> out{};
    zrv_wire::store_le16(out.data(), 0x0100);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0x01);
}

// A 150-byte transfer goes out as 64, 64 and 22 bytes; nothing left gives 0.
TEST(Chunking, AtMost64Bytes) {
    EXPECT_EQ(zrv_wire::next_chunk(150), 64u);
    EXPECT_EQ(zrv_wire::next_chunk(64), 64u);
    EXPECT_EQ(zrv_wire::next_chunk(22), 22u);
    EXPECT_EQ(zrv_wire::next_chunk(0), 0u);
}

// The address is only a number with bits above the low 32 set; nothing dereferences it.
TEST(PointerLow32, KeepsOnlyTheLowBits) {
    EXPECT_EQ(zrv_wire::pointer_low32(nullptr), 0u);
    const void* high = reinterpret_cast<const void*>(static_cast<uintptr_t>(0x7ffd12345678ull));
    EXPECT_EQ(zrv_wire::pointer_low32(high), 0x12345678u);
}

}  // namespace
