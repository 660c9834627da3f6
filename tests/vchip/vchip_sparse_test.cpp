// The bootloader model's side of image downloads: sparse images expanded
// into the partition as they arrive (real images from img2simg, and images
// built chunk by chunk, well-formed and not), and the "verify" command.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "model/chip.h"
#include "model/sparse_expander.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the low `bytes` bytes of value, least significant first, so PutLe(out, 0xCAC1, 2) adds
// C1 then CA. Higher bits are dropped without notice.
void PutLe(Bytes& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Builds a sparse image chunk by chunk; the header counts what was added
// unless a test overrides its fields.
struct SparseImage {
    // Set this before calling Raw, which divides by it to count blocks.
    uint32_t block_size = 4096;
    Bytes chunks;
    uint32_t blocks = 0;
    uint32_t chunk_count = 0;

    // The division drops a remainder, so data must be whole blocks or the block count and the size
    // in the chunk header disagree. The size covers the 12-byte chunk header too: 4096 bytes of
    // data give 1 block and a size of 4108.
    SparseImage& Raw(const Bytes& data) {
        Chunk(0xCAC1, static_cast<uint32_t>(data.size() / block_size), 12 + data.size());
        chunks.insert(chunks.end(), data.begin(), data.end());
        return *this;
    }
    SparseImage& Fill(uint32_t value, uint32_t count) {
        Chunk(0xCAC2, count, 16);
        PutLe(chunks, value, 4);
        return *this;
    }
    SparseImage& DontCare(uint32_t count) {
        Chunk(0xCAC3, count, 12);
        return *this;
    }
    // A CRC chunk covers no blocks, so only chunk_count moves. Its size of 16 is the 12-byte chunk
    // header plus the 4-byte checksum.
    SparseImage& Crc(uint32_t crc) {
        PutLe(chunks, 0xCAC4, 2);
        PutLe(chunks, 0, 2);
        PutLe(chunks, 0, 4);
        PutLe(chunks, 16, 4);
        PutLe(chunks, crc, 4);
        ++chunk_count;
        return *this;
    }
    // Writes the 12-byte chunk header alone; the caller must append the payload straight after it,
    // or the next header lands in its place.
    void Chunk(uint16_t type, uint32_t count, uint64_t total) {
        PutLe(chunks, type, 2);
        PutLe(chunks, 0, 2);
        PutLe(chunks, count, 4);
        PutLe(chunks, total, 4);
        blocks += count;
        ++chunk_count;
    }
    // A negative argument keeps the counted value, and any other is written as given, so a test
    // can make the header lie about otherwise good chunks. It changes nothing in the builder, so
    // one builder can give several images.
    Bytes Build(int64_t total_blocks = -1, int64_t total_chunks = -1) const {
        Bytes image;
        PutLe(image, 0xED26FF3A, 4);
        PutLe(image, 1, 2);
        PutLe(image, 0, 2);
        PutLe(image, 28, 2);
        PutLe(image, 12, 2);
        PutLe(image, block_size, 4);
        PutLe(image, total_blocks < 0 ? blocks : static_cast<uint64_t>(total_blocks), 4);
        PutLe(image, total_chunks < 0 ? chunk_count : static_cast<uint64_t>(total_chunks), 4);
        PutLe(image, 0, 4);
        image.insert(image.end(), chunks.begin(), chunks.end());
        return image;
    }
};

// The same length and seed give the same bytes on every run, so a failure can be repeated. Callers
// use different seeds to keep two regions from being alike.
Bytes Noise(size_t length, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(length);
    for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
    return bytes;
}

// Runs an image through the expander in pieces of `piece` bytes into a
// target of `capacity` bytes that starts filled with 0xEE.
struct Expanded {
    bool ok = false;
    std::string error;
    Bytes target;
};

// The default capacity of 1 MiB holds 256 blocks of 4096 bytes, which is why a fill of 257 blocks
// is the smallest that no longer fits.
Expanded Expand(const Bytes& image, size_t piece, size_t capacity = 1 << 20) {
    Expanded result;
    result.target.assign(capacity, 0xEE);
    vchip::SparseExpander expander(capacity);
    const auto sink = [&](uint64_t offset, const uint8_t* bytes, size_t length) {
        // Refuses a write beyond the target instead of corrupting the test's own memory; the 0xEE
        // bytes that remain show what was never written.
        if (offset + length > result.target.size()) return false;
        std::copy(bytes, bytes + length, result.target.begin() + static_cast<std::ptrdiff_t>(offset));
        return true;
    };
    // Feeding stops at the first refused piece, and Finish is then skipped, so the error reported
    // is the one from the piece that failed.
    bool fed = true;
    for (size_t at = 0; fed && at < image.size(); at += piece)
        fed = expander.Feed({image.data() + at, std::min(piece, image.size() - at)}, sink);
    result.ok = fed && expander.Finish();
    result.error = expander.error();
    return result;
}

// The expected target is 8 blocks: 0 and 1 raw, 2 to 4 fill, 5 and 6 don't care, 7 raw again. The
// don't-care blocks are expected in two ways: still 0xEE in the target, but zero in the checksum
// input.
TEST(SparseExpanderTest, EveryChunkKindInPiecesOfAnySize) {
    const Bytes raw = Noise(2 * 4096, 1);
    Bytes expected = raw;
    for (int i = 0; i < 3 * 4096 / 4; ++i) PutLe(expected, 0x11223344, 4);
    expected.resize(expected.size() + 2 * 4096, 0xEE);  // don't care: left as it was
    const Bytes tail = Noise(4096, 2);
    expected.insert(expected.end(), tail.begin(), tail.end());
    Bytes crc_input = expected;
    std::fill(crc_input.begin() + 5 * 4096, crc_input.begin() + 7 * 4096, 0);  // don't care counts as zeros
    const uint32_t crc = static_cast<uint32_t>(crc32_z(0, crc_input.data(), crc_input.size()));

    SparseImage image;
    image.Raw(raw).Fill(0x11223344, 3).DontCare(2).Raw(tail).Crc(crc);
    // One byte at a time splits every header and fill word, 7 puts the cuts at shifting places,
    // and 65536 hands over the whole 12384-byte image at once.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{65536}}) {
        const Expanded result = Expand(image.Build(), piece);
        ASSERT_TRUE(result.ok) << piece << ": " << result.error;
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), result.target.begin())) << piece;
        EXPECT_EQ(result.target[expected.size()], 0xEE) << "nothing written past the image";
    }
}

TEST(SparseExpanderTest, MalformedImagesAreRefused) {
    // The good image is 4152 bytes: the file header at 0, chunk 1's header at 28 and its data at
    // 40, then chunk 2 at 4136. The patch offsets and cut lengths below rely on this layout.
    const Bytes block = Noise(4096, 3);
    SparseImage two;
    two.Raw(block).Fill(7, 1);
    const Bytes good = two.Build();
    // Overwrites one little-endian field in a copy of the good image, so that each such case has a
    // single thing wrong with it.
    auto patched = [&](size_t offset, uint32_t value, int bytes) {
        Bytes image = good;
        for (int i = 0; i < bytes; ++i) image[offset + i] = static_cast<uint8_t>(value >> (8 * i));
        return image;
    };
    SparseImage odd_block;
    // 4094 is 4 * 1023 + 2, so a 4-byte fill word would not fit a whole number of times. No chunks
    // are needed, since the header alone must be refused.
    odd_block.block_size = 4094;
    struct Case {
        const char* name;
        Bytes image;
        std::string error;
    };
    // Offsets inside chunk 1 are written as 28 plus the field's place: 28 + 8 is its size field. A
    // cut at 2000 falls within chunk 1's data, while 28 + 12 + 4096 = 4136 falls exactly between
    // the chunks, so there chunk 2 is the one named.
    const std::vector<Case> cases = {
        {"bad magic", patched(0, 0xED26FF3B, 4), "bad magic"},
        {"major version 2", patched(4, 2, 2), "unknown major version 2"},
        {"chunk header size 8", patched(10, 8, 2), "chunk header size 8"},
        {"block size not whole words", odd_block.Build(), "block size 4094"},
        {"expanded larger than the target", SparseImage{}.Fill(0, 257).Build(), "expanded image larger than the target"},
        {"raw size that does not match its blocks", patched(28 + 8, 12 + 4095, 4),
         "chunk 1: raw size does not match its blocks"},
        {"unknown chunk type", patched(28, 0xCAC9, 2), "chunk 1: unknown chunk type 51913"},
        {"chunk past the announced blocks", two.Build(1), "chunk 2 runs past the image's 1 blocks"},
        {"truncated inside a raw chunk", Bytes(good.begin(), good.begin() + 2000), "image ends inside chunk 1 of 2"},
        {"truncated between chunks", Bytes(good.begin(), good.begin() + 28 + 12 + 4096),
         "image ends inside chunk 2 of 2"},
        {"truncated header", Bytes(good.begin(), good.begin() + 20), "image ends inside its header"},
        {"chunk count above the chunks", two.Build(-1, 3), "image ends inside chunk 3 of 3"},
        {"chunk count below the chunks", two.Build(-1, 1), "data after the last of 1 chunks"},
        {"blocks not all covered", two.Build(3), "chunks cover 2 of 3 blocks"},
        {"CRC that does not match", SparseImage{}.Raw(block).Crc(1).Build(), "CRC chunk does not match the data"},
    };
    for (const Case& test : cases) {
        // Pieces of 1000 bytes hold the whole file header in the first one. The cut-off cases can
        // only be detected by Finish, as Feed is not told that no more data follows.
        const Expanded result = Expand(test.image, 1000);
        EXPECT_FALSE(result.ok) << test.name;
        EXPECT_EQ(result.error, test.error) << test.name;
    }
}

// A chip in the TPL stage with one partition in a file of its own; the
// bootloader session is driven directly, block by block.
class BootloaderDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time apart. Tests within one
        // process reuse the name, which works because TearDown removes the folder after each.
        folder_ = std::filesystem::temp_directory_path() / ("vchip_sparse_" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        partition_ = (folder_ / "boot").string();
        std::ofstream(partition_, std::ios::binary).write(std::string(kCapacity, '\0').data(), kCapacity);
        std::string error;
        auto profile = vchip::ParseProfile({{"stage", "tpl"}, {"partitions", {{"boot", kCapacity}}}}, error);
        // A failure here leaves chip_ null; gtest then skips the test body but still runs
        // TearDown.
        ASSERT_TRUE(profile) << error;
        chip_ = std::make_unique<vchip::Chip>(*profile);
        chip_->SetPartitionFiles({{"boot", partition_}});
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::string Command(const std::string& text) {
        uint32_t busy = 0;
        return chip_->session().Execute(*chip_, text, busy);
    }
    // Downloads an image in 64 KiB blocks; the acknowledgements in order.
    std::vector<std::string> Download(const Bytes& image, const std::string& type) {
        // The first entry answers the command itself and each later one answers a block, numbered
        // from 0. An image of 70000 bytes is announced as 0x11170 and sent as blocks of 65536 and
        // 4464 bytes, giving three entries. Sending goes on even after a block is refused.
        std::vector<std::string> acks;
        char size[32];
        std::snprintf(size, sizeof size, "0x%zX", image.size());
        acks.push_back(Command("download store boot " + type + " " + size));
        for (size_t at = 0, sequence = 0; at < image.size(); at += 65536, ++sequence)
            acks.push_back(chip_->session().TakeBlock(
                *chip_, static_cast<uint32_t>(sequence), {image.data() + at, std::min<size_t>(65536, image.size() - at)}));
        return acks;
    }
    Bytes Partition() {
        std::ifstream file(partition_, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(file)), {});
    }
    // Gives upper-case digits; the plain-image test lowers them itself to cover both spellings.
    static std::string Sha1(const Bytes& bytes) {
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(bytes.data(), bytes.size(), digest);
        std::string hex;
        for (unsigned char byte : digest) {
            static const char kDigits[] = "0123456789ABCDEF";
            hex += kDigits[byte >> 4];
            hex += kDigits[byte & 15];
        }
        return hex;
    }

    static constexpr size_t kCapacity = 1 << 20;
    std::filesystem::path folder_;
    std::string partition_;
    std::unique_ptr<vchip::Chip> chip_;
};

// A real sparse image, made by img2simg from a raw image with data, zero
// and repeated-word regions.
TEST_F(BootloaderDownloadTest, ImageFromImg2simgIsExpandedAndVerified) {
    // The regions add up to 200 + 300 + 100 + 92 = 692 KiB, which is 173 whole blocks of 4096
    // bytes and fits the 1 MiB partition.
    Bytes raw = Noise(200 * 1024, 4);
    raw.resize(raw.size() + 300 * 1024, 0);
    for (int i = 0; i < 100 * 1024 / 4; ++i) PutLe(raw, 0xA5A5A5A5, 4);
    const Bytes tail = Noise(23 * 4096, 5);
    raw.insert(raw.end(), tail.begin(), tail.end());
    const std::string raw_path = (folder_ / "raw.img").string();
    const std::string sparse_path = (folder_ / "sparse.img").string();
    std::ofstream(raw_path, std::ios::binary).write(reinterpret_cast<const char*>(raw.data()), raw.size());
    // Needs img2simg on the PATH; without it the shell's non-zero status fails the test here.
    ASSERT_EQ(std::system(("img2simg " + raw_path + " " + sparse_path).c_str()), 0);
    std::ifstream file(sparse_path, std::ios::binary);
    const Bytes sparse((std::istreambuf_iterator<char>(file)), {});
    // An image of raw chunks alone would be larger than its input, because the headers come on
    // top. A smaller file therefore proves that other chunk kinds are exercised.
    ASSERT_LT(sparse.size(), raw.size()) << "img2simg made chunks other than raw ones";

    const auto acks = Download(sparse, "sparse");
    std::vector<std::string> expected(acks.size(), "OK!!");
    expected[0] = "success";
    EXPECT_EQ(acks, expected);
    EXPECT_EQ(Command("download get_status"), "success");
    const Bytes stored = Partition();
    // Only the image's own length is compared, as the partition file is longer.
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), stored.begin()));
    EXPECT_EQ(Command("verify " + Sha1(raw) + "\n"), "success");
    EXPECT_EQ(Command("verify " + Sha1(sparse)), "failed: verify mismatch") << "the expanded image counts";
}

TEST_F(BootloaderDownloadTest, VerifyOfAPlainImage) {
    const Bytes image = Noise(70000, 6);
    ASSERT_EQ(Download(image, "normal"), (std::vector<std::string>{"success", "OK!!", "OK!!"}));
    EXPECT_EQ(Command("download get_status"), "success");
    std::string lower = Sha1(image);
    for (char& c : lower) c = static_cast<char>(std::tolower(c));
    // Lower-case digits followed by two spaces and a file name are the form sha1sum prints, so its
    // line can be passed on unchanged.
    EXPECT_EQ(Command("verify " + lower + "  boot.img"), "success");
    Bytes other = image;
    // The last byte lies in the second, short block, so this fails if the hash misses the end of
    // the download.
    other[69999] ^= 1;
    EXPECT_EQ(Command("verify " + Sha1(other)), "failed: verify mismatch");
    // 39 digits must be refused as malformed, not reported as a mismatch.
    EXPECT_EQ(Command("verify " + Sha1(image).substr(1)), "failed: verify wants the SHA-1 in 40 hex digits");
    EXPECT_EQ(Command("verify"), "failed: verify wants the SHA-1 in 40 hex digits");
}

TEST_F(BootloaderDownloadTest, BrokenSparseDownloadsFail) {
    SparseImage image;
    image.Raw(Noise(4096, 7)).Fill(0, 20);
    // The last chunk is cut off: every block is taken, the status fails.
    const Bytes whole = image.Build();
    // The cut takes 2 of the 4 bytes of the fill word. The remaining 4150 bytes fit in one
    // download block, and nothing in that block is wrong in itself, so the loss shows only when
    // the status is asked for.
    const Bytes cut(whole.begin(), whole.end() - 2);
    ASSERT_EQ(Download(cut, "sparse"), (std::vector<std::string>{"success", "OK!!"}));
    EXPECT_EQ(Command("download get_status"), "failed: sparse image: image ends inside chunk 2 of 2");
    // The failed expansion must be reported ahead of any comparison of hashes.
    EXPECT_EQ(Command("verify " + std::string(40, '0')), "failed: sparse image: image ends inside chunk 2 of 2");
    // A bad header fails the first block and, after it, the status.
    Bytes bad = whole;
    // This download follows a failed one on the same chip, so its first "success" also shows that
    // the old failure does not block a new start.
    bad[0] ^= 0xFF;
    EXPECT_EQ(Download(bad, "sparse"), (std::vector<std::string>{"success", "ERR!sparse"}));
    EXPECT_EQ(Command("download get_status"), "failed: sparse image: bad magic");
    // Expanded beyond the partition.
    EXPECT_EQ(Download(SparseImage{}.Fill(1, 257).Build(), "sparse"), (std::vector<std::string>{"success", "ERR!sparse"}));
    // 257 blocks of 4096 bytes are 1052672, one block more than the partition's 1048576.
    EXPECT_EQ(Command("download get_status"), "failed: sparse image: expanded image larger than the target");
}

}  // namespace
