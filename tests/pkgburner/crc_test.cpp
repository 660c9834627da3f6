// The image CRC over buffers and file regions.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "crc32.h"
#include "crc32_clmul.h"
#include "temp_folder_test.h"

namespace {

namespace fs = std::filesystem;

// Lets the tests pass text; also gives the expected value for the end of the large file.
uint32_t BufferCrc(const std::string& text) {
    return calc_buf_crc(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
}

TEST(ImageCrc, CheckValues) {
    struct Case {
        std::string input;
        uint32_t crc;
    };
    // Empty input leaves the register at its starting value, all ones. The others are the
    // complements of the usual CRC-32: for "123456789" that is 0xCBF43926, and its complement is
    // 0x340BC6D9.
    const Case cases[] = {
        {"", 0xFFFFFFFFu},
        {"abc", 0xCADBBE3Du},
        {"123456789", 0x340BC6D9u},
    };
    for (const Case& c : cases) EXPECT_EQ(BufferCrc(c.input), c.crc) << c.input;
}

// The fast path against the table method and zlib's CRC-32 (whose complement
// the image CRC is) on lengths around the fold widths, at unaligned starts.
TEST(ImageCrc, EqualsTheTableMethodAndZlibOnLengthsAndStarts) {
    std::mt19937 random(7);
    // The 64 extra bytes leave room for the furthest read, 13 + 65536.
    std::vector<uint8_t> data(65536 + 64);
    for (auto& b : data) b = static_cast<uint8_t>(random());
    // Tests that call crc32_by_table themselves call this first; keep that order.
    crc32_build_table();
    for (std::size_t start : {0, 1, 3, 7, 13}) {
        for (std::size_t length : {0, 1, 15, 16, 17, 63, 64, 65, 255, 4095, 4096, 4097, 65535, 65536}) {
            const uint8_t* bytes = data.data() + start;
            const uint32_t fast = calc_buf_crc(bytes, length);
            EXPECT_EQ(fast, crc32_by_table(0xFFFFFFFFu, bytes, length)) << start << "+" << length;
            const uLong zlib = ::crc32(static_cast<uLong>(0), bytes, static_cast<uInt>(length));
            // zlib inverts the register on the way in and out, so its start of 0 is our 0xFFFFFFFF
            // and ~ undoes the last inversion. uLong can be 64 bits wide; the cast drops the upper
            // ones that ~ sets.
            EXPECT_EQ(fast, static_cast<uint32_t>(~zlib)) << start << "+" << length;
        }
    }
}

// Each carry-less path on its own: the machine's CRC takes only one of them
// for a given length, and other CPUs take the others.
TEST(ImageCrc, CarryLessPathsEqualTheTableMethod) {
    // `minimum` is the shortest length the test gives the path, and `run` continues from the
    // register passed in.
    struct Path {
        const char* name;
        bool available;
        uint64_t minimum;
        uint32_t (*run)(uint32_t, const uint8_t*, uint64_t);
    };
    const Path paths[] = {{"128-bit lanes", crc32_clmul_available(), 64, crc32_clmul},
                          {"256-bit lanes", crc32_clmul_256_available(), 128, crc32_clmul_256},
                          {"512-bit lanes", crc32_clmul_512_available(), 256, crc32_clmul_512}};
    std::mt19937 random(11);
    std::vector<uint8_t> data(9000);
    for (auto& b : data) b = static_cast<uint8_t>(random());
    crc32_build_table();
    int ran = 0;
    for (const Path& path : paths) {
        // Calling a path on a CPU without its instructions could end the whole test program.
        if (!path.available) continue;
        ++ran;
        std::vector<uint64_t> lengths;
        // Every length used is a multiple of 16, the added ones too. The longest, 8976 from start
        // 5, ends at 8981, inside the 9000 bytes.
        for (uint64_t length = path.minimum; length <= 1024; length += 16) lengths.push_back(length);
        lengths.insert(lengths.end(), {4096, 8192, 8976});
        for (std::size_t start : {0, 1, 5}) {
            for (uint64_t length : lengths) {
                // A random register, as a path must be able to continue a CRC already begun and
                // not only start one.
                const uint32_t from = static_cast<uint32_t>(random());
                const uint8_t* bytes = data.data() + start;
                ASSERT_EQ(path.run(from, bytes, length), crc32_by_table(from, bytes, length))
                    << path.name << " " << start << "+" << length;
            }
        }
    }
    // Skips only when no path ran. On a CPU with some of them the test passes without the others.
    if (ran == 0) GTEST_SKIP() << "no carry-less multiplication on this CPU";
}

TEST(ImageCrc, ChainsExactlyFromAnyRegister) {
    std::mt19937 random(9);
    crc32_build_table();
    for (int round = 0; round < 50; ++round) {
        std::vector<uint8_t> data(random() % 20000);
        for (auto& b : data) b = static_cast<uint8_t>(random());
        const uint32_t start = static_cast<uint32_t>(random());
        // The empty case is kept apart because % 0 is undefined. Otherwise the cut lies between 0
        // and size - 1, so the first piece may be empty but the second is not.
        const std::size_t cut = data.empty() ? 0 : random() % data.size();
        const uint32_t chained = crc32(crc32(start, data.data(), cut), data.data() + cut, data.size() - cut);
        ASSERT_EQ(chained, crc32_by_table(start, data.data(), data.size())) << round;
    }
}

TEST(ImageCrc, ChainedPiecesEqualOneCall) {
    const std::string text = "The quick brown fox jumps over the lazy dog";
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    uint32_t chained = 0xFFFFFFFFu;
    chained = crc32(chained, bytes, 10);
    // An empty piece in the middle must hand back the register unchanged; the text's 43 bytes are
    // taken as 10, 0 and 33.
    chained = crc32(chained, bytes + 10, 0);
    chained = crc32(chained, bytes + 10, text.size() - 10);
    EXPECT_EQ(chained, BufferCrc(text));
}

class ImageCrcFile : public TempFolderTest {
protected:
    ImageCrcFile() : TempFolderTest("crc-test") {}

    void SetUp() override {
        // The base class goes first, since folder_ is used on the next line.
        TempFolderTest::SetUp();
        path_ = folder_ / "region.bin";
        // Longer than two read pieces of 16384 bytes, with a short last piece.
        std::mt19937 random(11);
        // 33768 bytes, read as 16384, 16384 and 1000.
        data_.resize(16384 * 2 + 1000);
        for (auto& b : data_) b = static_cast<uint8_t>(random());
        // The stream is a temporary, so the file is flushed and closed by the end of this
        // statement, before a test reads it.
        std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(data_.data()),
                                                      static_cast<std::streamsize>(data_.size()));
    }
    uint32_t Expected(std::size_t offset, std::size_t size) {
        return calc_buf_crc(data_.data() + offset, static_cast<uint32_t>(size));
    }

    fs::path path_;
    std::vector<uint8_t> data_;
};

TEST_F(ImageCrcFile, RegionsEqualTheBufferCrc) {
    const std::size_t length = data_.size();
    // A size of 0 asks for everything from the offset to the end, so the expected region is
    // written out separately.
    struct Case {
        int64_t offset;
        uint32_t size;
        std::size_t expected_offset;
        std::size_t expected_size;
    };
    const Case cases[] = {
        {0, 0, 0, length},                          // whole file in three pieces
        {4, 0, 4, length - 4},                      // the default of calc_img_crc(path)
        {100, 16384, 100, 16384},                   // exactly one piece
        {1, static_cast<uint32_t>(length - 1), 1, length - 1},  // size equal to the rest
        {static_cast<int64_t>(length) - 1, 1, length - 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(calc_img_crc(path_.c_str(), c.offset, c.size), Expected(c.expected_offset, c.expected_size))
            << "offset " << c.offset << " size " << c.size;
    }
}

TEST_F(ImageCrcFile, OffsetAtTheEndCoversNothing) {
    // An empty region is no failure: it gives the untouched starting register, whereas failures
    // give 0.
    EXPECT_EQ(calc_img_crc(path_.c_str(), static_cast<int64_t>(data_.size()), 0), 0xFFFFFFFFu);
}

TEST_F(ImageCrcFile, SizePastTheEndFails) {
    // 33768 - 10 = 33758 bytes remain, and one more is asked for.
    const uint32_t rest = static_cast<uint32_t>(data_.size() - 10);
    testing::internal::CaptureStderr();
    EXPECT_EQ(calc_img_crc(path_.c_str(), 10, rest + 1), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "checkSz " + std::to_string(rest + 1) + " > max " + std::to_string(rest) + "\n");
}

TEST_F(ImageCrcFile, OffsetPastTheEndOrNegativeFailsOnTheRead) {
    for (int64_t offset : {static_cast<int64_t>(data_.size()) + 5, int64_t{-3}}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(calc_img_crc(path_.c_str(), offset, 0), 0u) << offset;
        // rfind with position 0 compares only the start of the message; the rest is left open.
        EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("78:read ", 0), 0u) << offset;
    }
}

TEST_F(ImageCrcFile, OpenFileIsLeftWhereReadingEnded) {
    FILE* file = std::fopen(path_.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(calc_img_crc(file, 8, 100), Expected(8, 100));
    // 8 + 100 = 108: nothing beyond the region is consumed, and the file stays open for the caller
    // to close.
    EXPECT_EQ(ftello(file), 108);
    std::fclose(file);

    testing::internal::CaptureStderr();
    // The cast picks the FILE* overload; a bare nullptr would fit the path overload as well.
    EXPECT_EQ(calc_img_crc(static_cast<FILE*>(nullptr), 0, 0), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "bad param!!\n");
}

TEST_F(ImageCrcFile, MissingFileFailsWithTheLogEntry) {
    const std::string missing = (folder_ / "missing.bin").string();
    testing::internal::CaptureStderr();
    EXPECT_EQ(calc_img_crc(missing.c_str(), 4, 0), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    // Any line number is accepted, so edits that move code in crc32.cpp do not break the test.
    EXPECT_TRUE(std::regex_match(err, std::regex("ERR\\[TLS\\]f\\(crc32\\.cpp\\)L[0-9]+:invalid path for crc32 file: [^\n]*\n")))
        << err;
    EXPECT_NE(err.find(missing), std::string::npos);
}

// A sparse file just past 4 GiB: regions beyond 32-bit positions are computed
// on the right bytes, and sizes that a 32-bit count would cut are refused.
class ImageCrcLargeFile : public TempFolderTest {
protected:
    ImageCrcLargeFile() : TempFolderTest("crc-large-test") {}
    static constexpr int64_t kFourGiB = int64_t{1} << 32;
};

TEST_F(ImageCrcLargeFile, RegionsPastFourGiBAreExactOrRefused) {
    const fs::path path = folder_ / "sparse.bin";
    const std::string tail = "sixteen byte end";
    {
        std::ofstream file(path, std::ios::binary);
        // Seeking past the end before writing leaves a hole that reads as zeros and, where the
        // file system supports it, takes almost no disk space.
        file.seekp(kFourGiB);
        file.write(tail.data(), static_cast<std::streamsize>(tail.size()));
        ASSERT_TRUE(file.good());
    }
    const uint32_t expected = BufferCrc(tail);
    // An offset cut to 32 bits would become 0 and read zeros from the hole instead of the tail.
    EXPECT_EQ(calc_img_crc(path.c_str(), kFourGiB, 0), expected);
    EXPECT_EQ(calc_img_crc(path.c_str(), kFourGiB, 16), expected);
    EXPECT_EQ(calc_img_crc(path.c_str(), kFourGiB + 4, 12), BufferCrc(tail.substr(4)));

    // 4 GiB + 8 bytes: a 32-bit size would be 8 and name the wrong region.
    testing::internal::CaptureStderr();
    EXPECT_EQ(calc_img_crc(path.c_str(), kFourGiB, static_cast<uint64_t>(kFourGiB) + 8), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "checkSz 4294967304 > max 16\n");
}

}  // namespace
