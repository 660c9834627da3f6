// AES-128-CBC against the FIPS-197 and SP 800-38A examples and against OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "aes.h"
#include "aes_engine.h"
#include "aes_portable.h"

namespace {

// Reads two digits at a time; an odd last digit would be dropped without a word, so the texts
// below must have even length.
std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// One published example, all of it in hex. The name becomes part of the test's name, so it must be
// unique and hold only letters, digits and underscores.
struct Vector {
    const char* name;
    const char* key;
    const char* iv;
    const char* plain;
    const char* cipher;
};

const Vector kVectors[] = {
    // FIPS-197 appendix C.1, one block; CBC with a zero IV is the bare cipher.
    {"fips197_c1", "000102030405060708090a0b0c0d0e0f", "00000000000000000000000000000000",
     "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    // SP 800-38A F.2.1 / F.2.2, CBC-AES128, four blocks.
    {"sp800_38a_cbc", "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
     "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
};

// Each TEST_P of this suite runs once for every entry of kVectors.
class AesVectorTest : public ::testing::TestWithParam<Vector> {};

TEST_P(AesVectorTest, DecryptsAndEncryptsTheExample) {
    const Vector& v = GetParam();
    const auto key = Hex(v.key), iv = Hex(v.iv), plain = Hex(v.plain), cipher = Hex(v.cipher);

    // The cipher works in place, so the buffer starts as a copy and the expected bytes stay
    // untouched.
    auto buffer = cipher;
    AES_ctx ctx;
    AES_init_ctx_iv(&ctx, key.data(), iv.data());
    AES_CBC_decrypt_buffer(&ctx, buffer.data(), static_cast<uint32_t>(buffer.size()));
    EXPECT_EQ(buffer, plain);
    // The next block's decryption needs the last cipher block, which the in-place work has
    // overwritten with plain text. The context must have kept it, so the comparison is with the
    // untouched copy.
    EXPECT_TRUE(std::equal(cipher.end() - 16, cipher.end(), ctx.chain_value));

    // Decryption moved the chain value on to the last cipher block. Without a new start from the
    // IV, the first block would be encrypted against the wrong value.
    AES_init_ctx_iv(&ctx, key.data(), iv.data());
    AES_CBC_encrypt_buffer(&ctx, buffer.data(), static_cast<uint32_t>(buffer.size()));
    EXPECT_EQ(buffer, cipher);
}

// The plain C++ cipher (the fallback when libcrypto cannot set up a context).
TEST_P(AesVectorTest, PortableCipherDecryptsAndEncryptsTheExample) {
    const Vector& v = GetParam();
    const auto key = Hex(v.key), iv = Hex(v.iv), plain = Hex(v.plain), cipher = Hex(v.cipher);

    auto buffer = cipher;
    AES_ctx ctx;
    // The portable functions use the same AES_ctx type, so the chain value can be checked in the
    // same way.
    aes_portable_init(&ctx, key.data(), iv.data());
    aes_portable_cbc_decrypt(&ctx, buffer.data(), buffer.size());
    EXPECT_EQ(buffer, plain);
    EXPECT_TRUE(std::equal(cipher.end() - 16, cipher.end(), ctx.chain_value));

    // Back to the IV, as the decryption has moved the chain value.
    aes_portable_init(&ctx, key.data(), iv.data());
    aes_portable_cbc_encrypt(&ctx, buffer.data(), buffer.size());
    EXPECT_EQ(buffer, cipher);
}

// Names each instance after its example, so that a failure reads "sp800_38a_cbc" and not an index.
INSTANTIATE_TEST_SUITE_P(Examples, AesVectorTest, ::testing::ValuesIn(kVectors),
                         [](const auto& info) { return std::string(info.param.name); });

// An engine added to the enum must be added here and in EngineName to be tested under its own
// name.
const aes_engine kEngines[] = {aes_engine::aes_ni, aes_engine::libcrypto, aes_engine::portable};

std::string EngineName(aes_engine engine) {
    switch (engine) {
    case aes_engine::aes_ni: return "aes_ni";
    case aes_engine::libcrypto: return "libcrypto";
    case aes_engine::portable: return "portable";
    }
    // Reached only for a value that no case names. Having no default lets the compiler warn when
    // an enumerator lacks a case.
    return "unknown";
}

// Every engine a machine may take, each on its own: the one in use here and
// the ones other CPUs get (skipped where this machine cannot run them).
class AesEngineTest : public ::testing::TestWithParam<aes_engine> {
protected:
    void SetUp() override {
        AES_ctx probe{};
        uint8_t block[16] = {};
        // Only the return value counts here: false means the engine cannot run on this machine.
        // The probe decrypts one zero block with a zeroed context, whose result is thrown away. A
        // skip in SetUp also keeps the test body from running.
        if (!aes_engine_cbc(GetParam(), &probe, block, 16, false)) GTEST_SKIP() << "not on this machine";
    }
};

TEST_P(AesEngineTest, DecryptsAndEncryptsTheExamples) {
    // The parameter is the engine, so the examples are walked in a loop and v.name tells them
    // apart in a failure.
    for (const Vector& v : kVectors) {
        const auto key = Hex(v.key), iv = Hex(v.iv), plain = Hex(v.plain), cipher = Hex(v.cipher);
        auto buffer = cipher;
        AES_ctx ctx;
        // The schedule comes from the common AES_init_ctx_iv whichever engine is tested, so every
        // engine has to work from the same layout of round_keys.
        AES_init_ctx_iv(&ctx, key.data(), iv.data());
        ASSERT_TRUE(aes_engine_cbc(GetParam(), &ctx, buffer.data(), buffer.size(), false));
        EXPECT_EQ(buffer, plain) << v.name;
        EXPECT_TRUE(std::equal(cipher.end() - 16, cipher.end(), ctx.chain_value)) << v.name;

        AES_init_ctx_iv(&ctx, key.data(), iv.data());
        ASSERT_TRUE(aes_engine_cbc(GetParam(), &ctx, buffer.data(), buffer.size(), true));
        EXPECT_EQ(buffer, cipher) << v.name;
        // When encrypting, the chain value is the last block of the output, which is again the end
        // of the cipher text.
        EXPECT_TRUE(std::equal(cipher.end() - 16, cipher.end(), ctx.chain_value)) << v.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, AesEngineTest, ::testing::ValuesIn(kEngines),
                         [](const auto& info) { return EngineName(info.param); });

// The key schedule AES_init_ctx_iv leaves is the FIPS-197 expansion (the
// portable code's), whichever way it was computed.
TEST(AesCbc, KeyScheduleIsTheFips197Expansion) {
    const auto key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
    const auto iv = Hex("000102030405060708090a0b0c0d0e0f");
    AES_ctx ctx;
    // round_keys holds 11 round keys of 16 bytes, 176 in all, so the last one starts at 10 * 16 =
    // 160.
    AES_init_ctx_iv(&ctx, key.data(), iv.data());
    // FIPS-197 appendix A.1: the last round key.
    EXPECT_EQ(std::vector<uint8_t>(ctx.round_keys + 160, ctx.round_keys + 176), Hex("d014f9a8c9ee2589e13f0cc8b6630ca6"));
    // A fixed seed makes the same keys in every run, so the round printed by a failure can be
    // repeated.
    std::mt19937 random(197);
    for (int round = 0; round < 50; ++round) {
        std::vector<uint8_t> random_key(16);
        for (auto& b : random_key) b = static_cast<uint8_t>(random());
        AES_ctx fast, portable;
        AES_init_ctx_iv(&fast, random_key.data(), iv.data());
        aes_portable_init(&portable, random_key.data(), iv.data());
        ASSERT_TRUE(std::equal(fast.round_keys, fast.round_keys + 176, portable.round_keys)) << round;
        // Both ways of starting must also leave the IV as the first chain value.
        ASSERT_TRUE(std::equal(fast.chain_value, fast.chain_value + 16, portable.chain_value)) << round;
    }
}

TEST(AesCbc, TwoCallsContinueOneChain) {
    // The four-block example, since a single block could not be split between two calls.
    const Vector& v = kVectors[1];
    const auto key = Hex(v.key), iv = Hex(v.iv), cipher = Hex(v.cipher);

    auto whole = cipher;
    AES_ctx one;
    AES_init_ctx_iv(&one, key.data(), iv.data());
    AES_CBC_decrypt_buffer(&one, whole.data(), 64);

    auto halves = cipher;
    AES_ctx two;
    AES_init_ctx_iv(&two, key.data(), iv.data());
    AES_CBC_decrypt_buffer(&two, halves.data(), 32);
    // The block at byte 32 is decrypted against the cipher block at bytes 16 to 31. The first call
    // must have left that block in the context; starting from the IV again would spoil bytes 32 to
    // 47.
    AES_CBC_decrypt_buffer(&two, halves.data() + 32, 32);

    EXPECT_EQ(whole, halves);
    EXPECT_TRUE(std::equal(one.chain_value, one.chain_value + 16, two.chain_value));

    // A fresh initialisation restarts from the IV.
    auto again = cipher;
    // Uses the context that has already run to the end of the chain, so that anything left over
    // from the earlier calls would show.
    AES_init_ctx_iv(&two, key.data(), iv.data());
    AES_CBC_decrypt_buffer(&two, again.data(), 64);
    EXPECT_EQ(again, whole);
}

TEST(AesCbc, LengthZeroChangesNothingAndLength17TakesTwoBlocks) {
    const Vector& v = kVectors[1];
    const auto key = Hex(v.key), iv = Hex(v.iv), plain = Hex(v.plain), cipher = Hex(v.cipher);

    auto buffer = cipher;
    AES_ctx ctx;
    AES_init_ctx_iv(&ctx, key.data(), iv.data());
    // With no blocks to work on, the chain value must still be the IV, which the next call relies
    // on.
    AES_CBC_decrypt_buffer(&ctx, buffer.data(), 0);
    EXPECT_EQ(buffer, cipher);
    EXPECT_TRUE(std::equal(iv.begin(), iv.end(), ctx.chain_value));

    // 17 bytes round up to (17 + 15) / 16 * 16 = 32. Bytes 0 to 31 become plain text, bytes 32 to
    // 63 stay as they were, and the chain value is the second cipher block, bytes 16 to 31.
    AES_CBC_decrypt_buffer(&ctx, buffer.data(), 17);
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 32, buffer.begin()));
    EXPECT_TRUE(std::equal(cipher.begin() + 32, cipher.end(), buffer.begin() + 32));
    EXPECT_TRUE(std::equal(cipher.begin() + 16, cipher.begin() + 32, ctx.chain_value));
}

// OpenSSL's AES-128-CBC without padding on whole blocks.
std::vector<uint8_t> OpenSsl(bool encrypt, const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv,
                             const std::vector<uint8_t>& input) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
    // With padding on, encryption would add a block, and decryption would look for padding in what
    // is here random data and fail.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // One spare block, as EVP may ask for more room than the input takes; the resize below cuts
    // the vector to the bytes really written.
    std::vector<uint8_t> output(input.size() + 16);
    int length = 0, final_length = 0;
    EVP_CipherUpdate(ctx, output.data(), &length, input.data(), static_cast<int>(input.size()));
    EVP_CipherFinal_ex(ctx, output.data() + length, &final_length);
    EVP_CIPHER_CTX_free(ctx);
    output.resize(static_cast<std::size_t>(length + final_length));
    return output;
}

TEST(AesCbc, AgreesWithOpenSslOnRandomKeysIvsAndLengths) {
    // The seed is fixed, but the mapping done by the distributions is left to the standard
    // library, so another library may draw other values.
    std::mt19937 random(20261215);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<uint32_t> length(0, 300);
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> key(16), iv(16);
        for (auto& b : key) b = static_cast<uint8_t>(byte(random));
        for (auto& b : iv) b = static_cast<uint8_t>(byte(random));
        const uint32_t size = length(random);
        // Despite its name this counts bytes: the size rounded up to whole blocks, 17 to 32 and
        // 300 to 304.
        const uint32_t blocks = (size + 15) / 16 * 16;
        std::vector<uint8_t> data(blocks);
        for (auto& b : data) b = static_cast<uint8_t>(byte(random));

        auto decrypted = data;
        AES_ctx ctx;
        AES_init_ctx_iv(&ctx, key.data(), iv.data());
        // Gets the unrounded size, while the buffer has room for the rounded one: the last block
        // is processed whole, so a buffer of just `size` bytes would be overrun. OpenSSL is given
        // the rounded data and must agree on all of it.
        AES_CBC_decrypt_buffer(&ctx, decrypted.data(), size);
        ASSERT_EQ(decrypted, OpenSsl(false, key, iv, data)) << "round " << round << " length " << size;

        auto encrypted = data;
        // The same context serves both directions, so it has to go back to the IV first.
        AES_init_ctx_iv(&ctx, key.data(), iv.data());
        AES_CBC_encrypt_buffer(&ctx, encrypted.data(), size);
        ASSERT_EQ(encrypted, OpenSsl(true, key, iv, data)) << "round " << round << " length " << size;
    }
}

// Lengths around block and page sizes, at unaligned starts, against OpenSSL
// and the plain C++ cipher, including the chain value left for a next call.
TEST(AesCbc, AgreesWithOpenSslOnLengthsAndUnalignedStarts) {
    std::mt19937 random(4096);
    std::vector<uint8_t> key(16), iv(16);
    for (auto& b : key) b = static_cast<uint8_t>(random());
    for (auto& b : iv) b = static_cast<uint8_t>(random());
    for (std::size_t start : {0, 1, 7}) {
        // The lengths sit on and beside one block, 4096 and 65536 bytes. 65541 rounds up to 65552,
        // which is 4097 blocks.
        for (uint32_t length : {0u, 1u, 15u, 16u, 17u, 4095u, 4096u, 4097u, 65536u, 65541u}) {
            const uint32_t blocks = (length + 15) / 16 * 16;
            std::vector<uint8_t> data(blocks);
            for (auto& b : data) b = static_cast<uint8_t>(random());
            std::vector<uint8_t> storage(start + blocks);
            std::copy(data.begin(), data.end(), storage.begin() + static_cast<std::ptrdiff_t>(start));
            // Starting 1 or 7 bytes into the storage makes the address unaligned for 16-byte
            // loads.
            uint8_t* buffer = storage.data() + start;

            AES_ctx ctx;
            AES_init_ctx_iv(&ctx, key.data(), iv.data());
            AES_CBC_decrypt_buffer(&ctx, buffer, length);
            ASSERT_EQ(std::vector<uint8_t>(buffer, buffer + blocks), OpenSsl(false, key, iv, data))
                << start << "+" << length;
            AES_ctx portable;
            aes_portable_init(&portable, key.data(), iv.data());
            // The portable cipher runs on a copy of its own with the rounded size, so its result
            // and chain value owe nothing to the buffer under test.
            auto copy = data;
            aes_portable_cbc_decrypt(&portable, copy.data(), copy.size());
            ASSERT_EQ(std::vector<uint8_t>(buffer, buffer + blocks), copy) << start << "+" << length;
            ASSERT_TRUE(std::equal(portable.chain_value, portable.chain_value + 16, ctx.chain_value));

            // The buffer holds decrypted bytes by now; the input is put back before the other
            // direction is tried.
            std::copy(data.begin(), data.end(), buffer);
            AES_init_ctx_iv(&ctx, key.data(), iv.data());
            AES_CBC_encrypt_buffer(&ctx, buffer, length);
            ASSERT_EQ(std::vector<uint8_t>(buffer, buffer + blocks), OpenSsl(true, key, iv, data))
                << start << "+" << length;
        }
    }
}

// Each engine against OpenSSL on block counts around its eight-block stride,
// at unaligned starts, with the buffer split into two calls that continue
// one chain.
TEST_P(AesEngineTest, AgreesWithOpenSslOnLengthsStartsAndSplits) {
    std::mt19937 random(8);
    std::vector<uint8_t> key(16), iv(16);
    for (auto& b : key) b = static_cast<uint8_t>(random());
    for (auto& b : iv) b = static_cast<uint8_t>(random());
    for (std::size_t start : {0, 1, 7}) {
        // 7, 8 and 9 lie around one stride and 15, 16 and 17 around two; 23 leaves seven blocks
        // over after two strides.
        for (std::size_t blocks : {1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 23u, 256u, 4097u}) {
            const std::size_t bytes = blocks * 16;
            std::vector<uint8_t> data(bytes);
            for (auto& b : data) b = static_cast<uint8_t>(random());
            // Evaluated from left to right: a number of blocks from 0 to `blocks`, then times 16.
            // With 8 blocks and a draw of 3 the calls get 48 and 80 bytes. Either call may get 0
            // bytes, which must succeed and leave the chain alone.
            const std::size_t split = random() % (blocks + 1) * 16;
            for (bool encrypt : {false, true}) {
                // New storage for each direction, as the engine overwrites its input; data and
                // split stay the same for both.
                std::vector<uint8_t> storage(start + bytes);
                std::copy(data.begin(), data.end(), storage.begin() + static_cast<std::ptrdiff_t>(start));
                uint8_t* buffer = storage.data() + start;
                AES_ctx ctx;
                AES_init_ctx_iv(&ctx, key.data(), iv.data());
                ASSERT_TRUE(aes_engine_cbc(GetParam(), &ctx, buffer, split, encrypt));
                ASSERT_TRUE(aes_engine_cbc(GetParam(), &ctx, buffer + split, bytes - split, encrypt));
                const auto expected = OpenSsl(encrypt, key, iv, data);
                ASSERT_EQ(std::vector<uint8_t>(buffer, buffer + bytes), expected)
                    << (encrypt ? "encrypt " : "decrypt ") << start << "+" << blocks << " split " << split;
                // The chain value is always the last cipher block: the end of the output when
                // encrypting, the end of the input when decrypting.
                const uint8_t* last = encrypt ? expected.data() + bytes - 16 : data.data() + bytes - 16;
                ASSERT_TRUE(std::equal(last, last + 16, ctx.chain_value)) << start << "+" << blocks;
            }
        }
    }
}

}  // namespace
