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
#include "temp_folder_test.h"

namespace {

namespace fs = std::filesystem;

uint32_t BufferCrc(const std::string& text) {
    return calc_buf_crc(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
}

TEST(ImageCrc, CheckValues) {
    struct Case {
        std::string input;
        uint32_t crc;
    };
    const Case cases[] = {
        {"", 0xFFFFFFFFu},
        {"abc", 0xCADBBE3Du},
        {"123456789", 0x340BC6D9u},
    };
    for (const Case& c : cases) EXPECT_EQ(BufferCrc(c.input), c.crc) << c.input;
}

TEST(ImageCrc, IsTheComplementOfZlibCrc32) {
    std::mt19937 random(7);
    for (int length : {1, 15, 16, 255, 4096, 70001}) {
        std::vector<uint8_t> data(static_cast<std::size_t>(length));
        for (auto& b : data) b = static_cast<uint8_t>(random());
        const uLong reference = ::crc32(static_cast<uLong>(0), data.data(), static_cast<uInt>(data.size()));
        EXPECT_EQ(calc_buf_crc(data.data(), static_cast<uint32_t>(data.size())),
                  static_cast<uint32_t>(~reference))
            << length;
    }
}

TEST(ImageCrc, ChainedPiecesEqualOneCall) {
    const std::string text = "The quick brown fox jumps over the lazy dog";
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    crc32_build_table();
    uint32_t chained = 0xFFFFFFFFu;
    chained = crc32(chained, bytes, 10);
    chained = crc32(chained, bytes + 10, 0);
    chained = crc32(chained, bytes + 10, static_cast<uint32_t>(text.size() - 10));
    EXPECT_EQ(chained, BufferCrc(text));
}

class ImageCrcFile : public TempFolderTest {
protected:
    ImageCrcFile() : TempFolderTest("crc-test") {}

    void SetUp() override {
        TempFolderTest::SetUp();
        path_ = folder_ / "region.bin";
        // Longer than two read pieces of 16384 bytes, with a short last piece.
        std::mt19937 random(11);
        data_.resize(16384 * 2 + 1000);
        for (auto& b : data_) b = static_cast<uint8_t>(random());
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
    EXPECT_EQ(calc_img_crc(path_.c_str(), static_cast<int64_t>(data_.size()), 0), 0xFFFFFFFFu);
}

TEST_F(ImageCrcFile, SizePastTheEndFails) {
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
        EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("78:read ", 0), 0u) << offset;
    }
}

TEST_F(ImageCrcFile, OpenFileIsLeftWhereReadingEnded) {
    FILE* file = std::fopen(path_.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(calc_img_crc(file, 8, 100), Expected(8, 100));
    EXPECT_EQ(ftello(file), 108);
    std::fclose(file);

    testing::internal::CaptureStderr();
    EXPECT_EQ(calc_img_crc(static_cast<FILE*>(nullptr), 0, 0), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "bad param!!\n");
}

TEST_F(ImageCrcFile, MissingFileFailsWithTheLogEntry) {
    const std::string missing = (folder_ / "missing.bin").string();
    testing::internal::CaptureStderr();
    EXPECT_EQ(calc_img_crc(missing.c_str(), 4, 0), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(err, std::regex("ERR\\[TLS\\]f\\(crc32\\.cpp\\)L[0-9]+:invalid path for crc32 file: [^\n]*\n")))
        << err;
    EXPECT_NE(err.find(missing), std::string::npos);
}

}  // namespace
