// Digests that `flowpack burn` puts in a burn package: the image CRC of a
// plain file, and of the image a sparse file expands to, checked against the
// CRC of the expanded bytes; damaged sparse images are refused.
#include "image_digest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "crc32.h"

namespace {

namespace fs = std::filesystem;

std::string Le16(uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string Le32(uint32_t v) { return Le16(static_cast<uint16_t>(v)) + Le16(static_cast<uint16_t>(v >> 16)); }

// An Android sparse image with 4096-byte blocks.
std::string SparseHeader(uint32_t blocks, uint32_t chunks) {
    return Le32(0xed26ff3a) + Le16(1) + Le16(0) + Le16(28) + Le16(12) + Le32(4096) + Le32(blocks) + Le32(chunks) +
           Le32(0);
}
std::string Chunk(uint16_t type, uint32_t blocks, const std::string& data) {
    return Le16(type) + Le16(0) + Le32(blocks) + Le32(static_cast<uint32_t>(12 + data.size())) + data;
}

uint32_t Crc(const std::string& data) {
    return calc_buf_crc(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()));
}

class ImageDigest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/image-digest.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Write(const std::string& name, const std::string& data) {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << data;
        return path.string();
    }

    fs::path dir_;
};

std::string Random(size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::string data(count, '\0');
    for (char& c : data) c = static_cast<char>(random());
    return data;
}

TEST_F(ImageDigest, PlainFileCrcOfAllItsBytes) {
    const std::string data = Random(3 * 1048576 + 5, 1);  // several read pieces
    image_digest digest;
    std::string error;
    ASSERT_TRUE(compute_image_digest(Write("plain.img", data), digest, error)) << error;
    EXPECT_EQ(digest.size, data.size());
    EXPECT_EQ(digest.crc, Crc(data));
    EXPECT_FALSE(digest.sparse);
}

TEST_F(ImageDigest, SparseImageFromImg2simgExpandsToTheRawImage) {
    const std::string raw = Random(70000, 2) + std::string(3 * 1048576, '\0') + std::string(20000, '\x5a') +
                            Random(1234, 3);
    const std::string raw_path = Write("system.raw", raw);
    const std::string sparse_path = (dir_ / "system.simg").string();
    ASSERT_EQ(std::system(("img2simg '" + raw_path + "' '" + sparse_path + "'").c_str()), 0);
    image_digest digest;
    std::string error;
    ASSERT_TRUE(compute_image_digest(sparse_path, digest, error)) << error;
    EXPECT_TRUE(digest.sparse);
    EXPECT_FALSE(digest.dont_care);
    // img2simg fills the last block up with zeros.
    const std::string expanded = raw + std::string((4096 - raw.size() % 4096) % 4096, '\0');
    EXPECT_EQ(digest.expanded_size, expanded.size());
    EXPECT_EQ(digest.expanded_crc, Crc(expanded));
    EXPECT_EQ(digest.size, fs::file_size(sparse_path));
}

TEST_F(ImageDigest, DontCareAndCrcChunks) {
    const std::string block = Random(4096, 4);
    const std::string image = SparseHeader(4, 4) + Chunk(0xcac1, 1, block) + Chunk(0xcac3, 2, "") +
                              Chunk(0xcac4, 0, Le32(0)) + Chunk(0xcac2, 1, "\x01\x02\x03\x04");
    image_digest digest;
    std::string error;
    ASSERT_TRUE(compute_image_digest(Write("dc.simg", image), digest, error)) << error;
    EXPECT_TRUE(digest.dont_care);
    std::string fill;
    for (int i = 0; i < 1024; ++i) fill += "\x01\x02\x03\x04";
    EXPECT_EQ(digest.expanded_size, 4u * 4096);
    EXPECT_EQ(digest.expanded_crc, Crc(block + std::string(8192, '\0') + fill));
}

TEST_F(ImageDigest, DamagedSparseImagesAreRefused) {
    const std::string block = Random(4096, 5);
    struct Case {
        const char* name;
        std::string image;
        std::string error;
    };
    const Case cases[] = {
        {"raw chunk cut short", SparseHeader(1, 1) + Chunk(0xcac1, 1, block).substr(0, 2000),
         "sparse chunk 0 has sizes that do not agree"},
        {"chunk count lies", SparseHeader(1, 2) + Chunk(0xcac1, 1, block), "sparse chunk 1 lies past the end"},
        {"blocks do not add up", SparseHeader(3, 1) + Chunk(0xcac1, 1, block), "sparse chunks cover 1 of 3 blocks"},
        {"too many blocks", SparseHeader(1, 2) + Chunk(0xcac1, 1, block) + Chunk(0xcac3, 1, ""),
         "sparse chunk 1 has sizes that do not agree"},
        {"unknown chunk", SparseHeader(1, 1) + Chunk(0xcac9, 1, ""), "sparse chunk 0 of unknown type"},
        {"fill of 3 bytes", SparseHeader(1, 1) + Chunk(0xcac2, 1, "abc"), "sparse chunk 0 has sizes"},
        {"zero block size", SparseHeader(1, 1).replace(12, 4, Le32(0)) + Chunk(0xcac3, 1, ""),
         "unsupported sparse header"},
        // update's probe would not call these sparse and would burn them as plain.
        {"longer file header", SparseHeader(1, 1).replace(8, 2, Le16(32)) + "pad." + Chunk(0xcac3, 1, ""),
         "unsupported sparse header"},
        {"longer chunk header", SparseHeader(1, 1).replace(10, 2, Le16(16)) + Chunk(0xcac3, 1, ""),
         "unsupported sparse header"},
        {"major version 2", SparseHeader(1, 1).replace(4, 2, Le16(2)) + Chunk(0xcac3, 1, ""),
         "unsupported sparse header"},
    };
    for (const Case& c : cases) {
        image_digest digest;
        std::string error;
        EXPECT_FALSE(compute_image_digest(Write("bad.simg", c.image), digest, error)) << c.name;
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.name << ": " << error;
    }
    image_digest digest;
    std::string error;
    EXPECT_FALSE(compute_image_digest((dir_ / "missing").string(), digest, error));
    EXPECT_EQ(error, "cannot open: No such file or directory");
}

}  // namespace
