// The resource image byte for byte, built and taken apart without the image
// library: header and records at their offsets in little-endian order, one
// CBC chain from offset 64 (OpenSSL), the CRC over bytes 4 .. img_size-1 of the
// plain image (the complement of zlib's CRC-32). The reader must install such
// an image, and what the writer produces must decode the same way, so a fault
// shared by reader and writer cannot hide behind a round trip.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "flow_key.h"
#include "image_mac.h"
#include "res_image.h"
#include "zrv_load_lua_flow.h"
#include "temp_folder_test.h"

namespace {

namespace fs = std::filesystem;

// ImageFormat::SetUp copies this key and IV into the globals keyCbc and iv that the reader works
// with, while OpenSslCbc uses the arrays directly. Both sides therefore run with the same values
// without sharing any cipher code.
constexpr uint8_t kKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                              0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
constexpr uint8_t kIv[16] = {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87,
                             0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};

// Overwrites four bytes in place, lowest first, so the vector must already reach offset + 4. For
// example, img_size 291 is 0x123 and is stored as 23 01 00 00.
void Put32(std::vector<uint8_t>& bytes, std::size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Runs from the highest byte down, so each shift makes room for the next lower one: 23 01 00 00
// gives 0x123 again.
uint32_t Get32(const std::vector<uint8_t>& bytes, std::size_t offset) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | bytes[offset + i];
    return value;
}

// One CBC chain over whole blocks, no padding.
void OpenSslCbc(bool encrypt, uint8_t* data, std::size_t length) {
    // Padding is off, so a length that is not a whole number of blocks could not be finished. The
    // ASSERT macros need a function returning void, which is why the result goes back through
    // data; a failure ends only this helper, not the calling test.
    ASSERT_EQ(length % 16, 0u);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey, kIv, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // One spare block, because OpenSSL may ask for room beyond the input length during an update.
    std::vector<uint8_t> out(length + 16);
    int done = 0, final_done = 0;
    EVP_CipherUpdate(ctx, out.data(), &done, data, static_cast<int>(length));
    EVP_CipherFinal_ex(ctx, out.data() + done, &final_done);
    EVP_CIPHER_CTX_free(ctx);
    ASSERT_EQ(static_cast<std::size_t>(done + final_done), length);
    std::memcpy(data, out.data(), length);
}

// zlib inverts the register at the end and the image format does not, so the complement undoes
// that last step. The first four bytes are left out because they hold the CRC itself.
uint32_t ImageCrc(const std::vector<uint8_t>& plain, std::size_t img_size) {
    return static_cast<uint32_t>(~::crc32(0, plain.data() + 4, static_cast<uInt>(img_size - 4)));
}

constexpr uint8_t kMacKey[32] = {0x6d, 0x61, 0x63, 0x20, 0x6b, 0x65, 0x79, 0x20, 0x66, 0x6f, 0x72,
                                 0x20, 0x74, 0x68, 0x65, 0x20, 0x66, 0x6f, 0x72, 0x6d, 0x61, 0x74,
                                 0x20, 0x74, 0x65, 0x73, 0x74, 0x73, 0x2e, 0x2e, 0x2e, 0x21};

// HMAC-SHA-256 over plain bytes 4..31 and 64..img_size-1: everything after
// the CRC field but the MAC field (bytes 32..63).
std::vector<uint8_t> ImageMac(const std::vector<uint8_t>& plain, std::size_t img_size) {
    // The two ranges are joined into one buffer so that a single HMAC call covers them. For
    // HandImage with img_size 291 that is 28 + 227 = 255 bytes. The fill after img_size stays
    // outside, just as it does for the CRC.
    std::vector<uint8_t> covered(plain.begin() + 4, plain.begin() + 32);
    covered.insert(covered.end(), plain.begin() + 64, plain.begin() + static_cast<std::ptrdiff_t>(img_size));
    std::vector<uint8_t> mac(32);
    unsigned length = 0;
    HMAC(EVP_sha256(), kMacKey, sizeof kMacKey, covered.data(), covered.size(), mac.data(), &length);
    EXPECT_EQ(length, 32u);
    return mac;
}

// A hand-made image: reserved bytes set, item data out of table order, at odd
// offsets, with a gap; img_size - 64 not a whole number of blocks.
struct HandImage {
    // With three records the table ends at 64 + 3 * 64 = 256. The gap then takes bytes 256 to 258,
    // the file data starts at 259 and the module at 270, so neither item begins on a block or word
    // boundary.
    static constexpr std::size_t kItems = 3;
    static constexpr std::size_t kTableEnd = 64 + kItems * 64;
    static constexpr std::size_t kGapAt = kTableEnd;  // 3 bytes nobody owns
    static constexpr std::size_t kFileAt = kGapAt + 3;
    static constexpr std::size_t kModuleAt = kFileAt + 11;
    // The explicit length keeps the bytes that follow the embedded zero; without it the string
    // would end after the F.
    const std::string file_data = std::string("F\0\xff\x01file data", 11);
    const std::string module_data = "return 'made by hand'";
    // The 21 is the length of module_data and has to change with it. The image then ends at 270 +
    // 21 = 291.
    std::size_t img_size = kModuleAt + 21;
    std::vector<uint8_t> plain;

    HandImage() {
        // Rounds the encrypted part up to whole blocks: 291 - 64 = 227 becomes 240, so plain holds
        // 304 bytes and the last 13 are fill.
        const std::size_t area = (img_size - 64 + 15) / 16 * 16;
        plain.assign(64 + area, 0);
        // The bytes the reader should ignore get values other than zero here, in the rest of the
        // header and in each record. A reader that took one of them for a field, or insisted on
        // zeros, would show up.
        for (std::size_t i = 4; i < 8; ++i) plain[i] = 0xA5;
        std::memcpy(&plain[8], "ZRV_RES!", 8);
        Put32(plain, 16, static_cast<uint32_t>(img_size));
        Put32(plain, 20, kItems);
        for (std::size_t i = 24; i < 64; ++i) plain[i] = static_cast<uint8_t>(i);
        // Table order and data order differ on purpose: record 0 points to the last data and
        // record 1 to data before it. A reader that walked the data in sequence instead of using
        // the offsets would install the wrong bytes.
        Record(0, "hand.lua", module_data.size(), kModuleAt);
        Record(1, "blob.bin", file_data.size(), kFileAt);
        // The empty item shares its offset with the gap, so its size of 0 alone decides that no
        // gap byte ends up in the file.
        Record(2, "empty.txt", 0, kGapAt);
        std::memcpy(&plain[kGapAt], "gap", 3);
        std::memcpy(&plain[kFileAt], file_data.data(), file_data.size());
        std::memcpy(&plain[kModuleAt], module_data.data(), module_data.size());
        for (std::size_t i = img_size; i < plain.size(); ++i) plain[i] = 0x5C;  // fill
    }

    // Fills one 64-byte record: size at 8, offset at 12, name at 32, and marker bytes in the
    // ranges 0..7 and 16..31. The name is copied with its terminating zero and must fit in the 32
    // bytes left.
    void Record(std::size_t index, const char* name, std::size_t size, std::size_t offset) {
        const std::size_t at = 64 + index * 64;
        for (std::size_t i = 0; i < 8; ++i) plain[at + i] = 0xEE;
        Put32(plain, at + 8, static_cast<uint32_t>(size));
        Put32(plain, at + 12, static_cast<uint32_t>(offset));
        for (std::size_t i = 16; i < 32; ++i) plain[at + i] = 0xDD;
        std::strcpy(reinterpret_cast<char*>(&plain[at + 32]), name);
    }

    // The file: with `mac`, the MAC tag and MAC stored; CRC stored,
    // `after_crc` applied to the plain bytes, area encrypted, then a few bytes
    // past the last block.
    std::vector<uint8_t> Stored(const std::function<void(std::vector<uint8_t>&)>& after_crc, bool mac = false) const {
        // Works on a copy, so one HandImage can supply many variants.
        std::vector<uint8_t> file = plain;
        if (mac) {
            // The tag goes in before the MAC is computed because bytes 24..31 are covered by it.
            // The MAC in turn goes in before the CRC, which covers both.
            std::memcpy(&file[24], "ZRV_MAC1", 8);
            const std::vector<uint8_t> computed = ImageMac(file, img_size);
            std::copy(computed.begin(), computed.end(), file.begin() + 32);
        }
        Put32(file, 0, ImageCrc(file, img_size));
        // This is the last point at which the bytes are plain. A change made here is encrypted
        // properly, so the reader decrypts exactly the changed byte and not a garbled block.
        after_crc(file);
        OpenSslCbc(true, file.data() + 64, file.size() - 64);
        // The four extra bytes are not a whole block. A reader that counted them into the
        // encrypted area would have to cope with 244 bytes instead of 240.
        file.insert(file.end(), {'t', 'a', 'i', 'l'});
        return file;
    }
};

class ImageFormat : public TempFolderTest {
protected:
    ImageFormat() : TempFolderTest("format-test") {}

    void SetUp() override {
        std::memcpy(keyCbc, kKey, sizeof keyCbc);
        std::memcpy(iv, kIv, sizeof iv);
        TempFolderTest::SetUp();
        unpack_ = folder_.string() + "/";
        L_ = luaL_newstate();
        luaL_openlibs(L_);
    }
    void TearDown() override {
        lua_close(L_);
        // This global outlives the fixture, so a test that turned MAC checking on must not leave
        // it on for the next one, even when it stopped early on a failed assertion.
        macKeySet = false;
        TempFolderTest::TearDown();
    }

    // The image is passed by value because the installer gets a writable pointer, and the caller's
    // bytes must stay usable. Whatever is written to stderr is kept in log_, where tests print it
    // on failure or check that it is empty.
    int Install(std::vector<uint8_t> file) {
        testing::internal::CaptureStderr();
        const int result =
            lua_item_decrypt_and_load(file.data(), static_cast<int32_t>(file.size()), L_, unpack_.c_str());
        log_ = testing::internal::GetCapturedStderr();
        return result;
    }

    std::string ReadUnpacked(const std::string& name) {
        std::ifstream in(folder_ / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string unpack_;
    std::string log_;
    lua_State* L_ = nullptr;
};

// Each case changes the plain image after its CRC was stored. A change outside the covered range
// must still install completely, and one inside it must give -74 and leave the folder empty.
TEST_F(ImageFormat, ReaderInstallsAnImageBuiltByHand) {
    const HandImage image;
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> after_crc;
        int result;
    };
    // The fill case touches byte 291, the first one past the image, and byte 290 is the last
    // covered one, so the two cases fix the end of the CRC range exactly. Byte 64 + 64 + 20 = 148
    // lies in the reserved part of record 1: ignored as a field, yet still covered.
    const Case cases[] = {
        {"as built", [](auto&) {}, 0},
        // Fill bytes past img_size are encrypted but not covered by the CRC.
        {"fill byte changed", [&](auto& plain) { plain[image.img_size] ^= 0xFF; }, 0},
        {"last covered byte changed", [&](auto& plain) { plain[image.img_size - 1] ^= 0x01; }, -74},
        {"gap byte changed", [](auto& plain) { plain[HandImage::kGapAt] ^= 0x01; }, -74},
        {"reserved record byte changed", [](auto& plain) { plain[64 + 64 + 20] ^= 0x01; }, -74},
    };
    for (const Case& c : cases) {
        // A fresh folder for each case, so that files from an earlier successful install can
        // neither satisfy the checks nor break the emptiness test.
        fs::remove_all(folder_);
        fs::create_directory(folder_);
        EXPECT_EQ(Install(image.Stored(c.after_crc)), c.result) << c.what << ": " << log_;
        if (c.result != 0) {
            EXPECT_TRUE(fs::is_empty(folder_)) << c.what;
            continue;
        }
        EXPECT_EQ(log_, "") << c.what;
        EXPECT_EQ(ReadUnpacked("blob.bin"), image.file_data) << c.what;
        EXPECT_TRUE(fs::exists(folder_ / "empty.txt")) << c.what;
        EXPECT_EQ(fs::file_size(folder_ / "empty.txt"), 0u) << c.what;
        lua_settop(L_, 0);
        ASSERT_EQ(luaL_dostring(L_, "return require('hand')"), LUA_OK) << c.what;
        EXPECT_STREQ(lua_tostring(L_, -1), "made by hand") << c.what;
        lua_settop(L_, 0);
        // Forgets the loaded module. Otherwise require would return the cached result in the next
        // case and never call the function which that install registered.
        lua_getglobal(L_, "package");
        lua_getfield(L_, -1, "loaded");
        lua_pushnil(L_);
        lua_setfield(L_, -2, "hand");
        lua_settop(L_, 0);
    }
}

// Takes the writer's image apart with OpenSSL and the offsets spelled out here, without the
// reader, so the layout is checked against this file's own idea of it.
TEST_F(ImageFormat, WriterOutputDecodesIndependently) {
    const std::string module = "return 42";
    const std::string data(37, 'd');
    std::vector<uint8_t> file = res_image::layout({{"m.lua.zrv", {module.begin(), module.end()}},
                                                   {"payload.bin", {data.begin(), data.end()}}});
    res_image::seal(file, kKey, kIv);

    // Assumes data packed without gaps: 64 + 128 + 9 + 37 = 238. The 174 bytes after the header
    // round up to 176, so the sealed file must be 240 bytes long.
    const std::size_t img_size = 64 + 2 * 64 + module.size() + data.size();
    ASSERT_EQ(file.size(), 64 + (img_size - 64 + 15) / 16 * 16);
    EXPECT_EQ(std::memcmp(&file[8], "ZRV_RES!", 8), 0);
    std::vector<uint8_t> plain = file;
    OpenSslCbc(false, plain.data() + 64, plain.size() - 64);
    // The header is stored in plain: decryption leaves it as it was.
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 64, file.begin()));
    EXPECT_EQ(Get32(plain, 16), img_size);
    EXPECT_EQ(Get32(plain, 20), 2u);
    EXPECT_EQ(Get32(plain, 0), ImageCrc(plain, img_size));

    struct Expected {
        const char* name;
        const std::string& data;
    };
    const Expected items[] = {{"m.lua.zrv", module}, {"payload.bin", data}};
    for (std::size_t index = 0; index < 2; ++index) {
        const std::size_t record = 64 + index * 64;
        const uint32_t size = Get32(plain, record + 8);
        const uint32_t offset = Get32(plain, record + 12);
        EXPECT_STREQ(reinterpret_cast<const char*>(&plain[record + 32]), items[index].name);
        ASSERT_EQ(size, items[index].data.size()) << index;
        // Has to stop the test on failure, since the next line builds iterators from offset and
        // size that must stay inside the buffer.
        ASSERT_LE(offset + size, img_size) << index;
        EXPECT_EQ(std::string(plain.begin() + offset, plain.begin() + offset + size), items[index].data) << index;
    }
}

}  // namespace

namespace {

// In these cases the CRC is put right again after the change, so it can no longer notice anything
// and the result depends on the MAC check alone.
TEST_F(ImageFormat, MacCoversEverythingButTheCrcAndItself) {
    const HandImage image;
    std::memcpy(macKey, kMacKey, sizeof macKey);
    macKeySet = true;
    struct Case {
        const char* what;
        bool mac;
        std::function<void(std::vector<uint8_t>&)> after_crc;  // the CRC is stored again afterwards
        int result;
    };
    // The inner lambda copies the position, because it is called long after flip has returned.
    const auto flip = [](std::size_t at) { return [at](std::vector<uint8_t>& plain) { plain[at] ^= 0x01; }; };
    // Byte 31 is the last of the tag and byte 63 the last of the MAC. A damaged tag counts as no
    // MAC at all, hence kImageMacMissing, while a damaged MAC is a mismatch. The changed fill byte
    // at 291 is accepted because the MAC ends at img_size.
    const Case cases[] = {
        {"as built", true, [](auto&) {}, 0},
        {"fill byte changed", true, flip(image.img_size), 0},
        {"no MAC", false, [](auto&) {}, kImageMacMissing},
        {"reserved byte 4 changed", true, flip(4), kImageMacMismatch},
        {"item_count changed", true, [](auto& plain) { Put32(plain, 20, 2); }, kImageMacMismatch},
        {"MAC tag changed", true, flip(31), kImageMacMissing},
        {"MAC byte changed", true, flip(63), kImageMacMismatch},
        {"record reserved byte changed", true, flip(64 + 64 + 20), kImageMacMismatch},
        {"gap byte changed", true, flip(HandImage::kGapAt), kImageMacMismatch},
        {"last covered byte changed", true, flip(image.img_size - 1), kImageMacMismatch},
    };
    for (const Case& c : cases) {
        fs::remove_all(folder_);
        fs::create_directory(folder_);
        std::vector<uint8_t> file = image.Stored(
            [&](std::vector<uint8_t>& plain) {
                c.after_crc(plain);
                Put32(plain, 0, ImageCrc(plain, image.img_size));
            },
            c.mac);
        EXPECT_EQ(Install(file), c.result) << c.what << ": " << log_;
        // A refused image must leave nothing behind, so the check has to come before the first
        // item is written.
        EXPECT_EQ(fs::is_empty(folder_), c.result != 0) << c.what;
    }
    // Without a MAC key the MAC is not interpreted: a changed image with its
    // CRC fixed is taken, as it always was.
    macKeySet = false;
    fs::remove_all(folder_);
    fs::create_directory(folder_);
    EXPECT_EQ(Install(image.Stored(
                  [&](auto& plain) {
                      plain[4] ^= 0x01;
                      Put32(plain, 0, ImageCrc(plain, image.img_size));
                  },
                  true)),
              0)
        << log_;
}

TEST_F(ImageFormat, WriterMacDecodesIndependently) {
    const std::string module = "return 42";
    std::vector<uint8_t> file = res_image::layout({{"m.lua", {module.begin(), module.end()}}});
    // Has to be read before seal, which may lengthen the file to whole blocks. Here the data ends
    // at 64 + 64 + 9 = 137, while the sealed file reaches 144.
    const std::size_t img_size = file.size();
    ASSERT_TRUE(res_image::seal(file, kKey, kIv, kMacKey));
    std::vector<uint8_t> plain = file;
    OpenSslCbc(false, plain.data() + 64, plain.size() - 64);
    EXPECT_EQ(std::memcmp(&plain[24], "ZRV_MAC1", 8), 0);
    const std::vector<uint8_t> expected = ImageMac(plain, img_size);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), plain.begin() + 32));
    // The CRC covers the MAC, so a reader without the MAC key takes the image.
    EXPECT_EQ(Get32(plain, 0), ImageCrc(plain, img_size));
    EXPECT_EQ(Install(file), 0) << log_;
}

}  // namespace
