// pkgburner and flowpack with signed images. The images of the tampering
// table are made here without the project's code: OpenSSL's AES-128-CBC,
// SHA-256 and Ed25519, zlib's CRC. Each change is made as someone holding the
// image key could (the CRC fixed up), so only the signature can stop it.
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>

#include "flow_host_fixture.h"
#include "test_capture.h"

namespace flow_test {
namespace {

// Ed25519 seeds (the signing keys) of the test; registered with the leak scan.
constexpr char kSeedA[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr char kSeedB[] = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
// Signs images in the tests below but is not put into a key file as a verify= line.
constexpr char kSeedOther[] = "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7";

// Written by the script in kFlow when it finds data.bin in the unpack folder, so it proves both
// that the flow ran and that the item was unpacked.
constexpr char kFlowRan[] = "MSG[FLOW]flow ran\n";
constexpr char kUnsigned[] = "res image is not signed, but the key file lists verify keys: refused\n";
// Texts that stop at an opening bracket or at "0x" are followed by values that vary. They are
// searched for as part of the output, not compared whole.
constexpr char kCutShort[] = "res image signature is cut short (";
constexpr char kNotListed[] = "res image is signed by a key not listed in the key file (verify=";
constexpr char kInvalid[] = "res image signature is not valid (signature damaged or forged): refused\n";
constexpr char kItemData[] = "res image item data changed after signing: refused\n";
constexpr char kItemTable[] = "res image item table changed after signing: refused\n";
constexpr char kHeader[] = "res image header changed after signing: refused\n";
// The numbers belong to the appended item case: kFlow has two items and the case adds a third. A
// change to the number of items in kFlow needs a change here.
constexpr char kCount[] = "res image has 3 items, but 2 were signed: refused\n";
constexpr char kOtherImage[] = "res image is not the one its signature was made for (img sz 0x";

// Takes two digits at a time, so "9d61" gives 0x9d, 0x61. A single digit left at the end is
// dropped, and std::stoi throws when a pair does not start with a hex digit.
std::vector<uint8_t> Bytes(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Lower case matters: the result is compared with the verify= text that flowpack prints.
std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// The seed is the raw 32-byte Ed25519 private key. OpenSSL returns null for another length, so the
// Key is then empty.
Key SigningKey(const std::string& seed_hex) {
    const std::vector<uint8_t> seed = Bytes(seed_hex);
    return Key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

std::vector<uint8_t> PublicKey(const std::string& seed_hex) {
    const Key key = SigningKey(seed_hex);
    std::vector<uint8_t> raw(32);
    // Goes in as the room in the buffer and comes back as the number of bytes written.
    std::size_t length = raw.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &length), 1);
    return raw;
}

std::vector<uint8_t> Sign(const std::string& seed_hex, const uint8_t* message, std::size_t length) {
    const Key key = SigningKey(seed_hex);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::vector<uint8_t> signature(64);
    std::size_t size = signature.size();
    // The digest argument stays null because Ed25519 hashes the message itself. For the same
    // reason the message goes in as a whole through EVP_DigestSign, with no update calls.
    EXPECT_EQ(EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key.get()), 1);
    EXPECT_EQ(EVP_DigestSign(context, signature.data(), &size, message, length), 1);
    EVP_MD_CTX_free(context);
    return signature;
}

// The signature must point to 64 readable bytes. A failed setup and a signature that does not
// match both give false, and the context is freed in either case.
bool Verifies(const std::vector<uint8_t>& public_key, const uint8_t* signature, const uint8_t* message,
              std::size_t length) {
    const Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key.get()) == 1 &&
                    EVP_DigestVerify(context, signature, 64, message, length) == 1;
    EVP_MD_CTX_free(context);
    return ok;
}

// Hashes the bytes from `from` up to but not including `to`. The caller keeps from <= to <=
// data.size(), as the length is an unsigned difference and would wrap.
std::vector<uint8_t> Sha256(const std::vector<uint8_t>& data, std::size_t from, std::size_t to) {
    std::vector<uint8_t> digest(SHA256_DIGEST_LENGTH);
    SHA256(data.data() + from, to - from, digest.data());
    return digest;
}

// Writes the lowest byte first, so 2 becomes 02 00 00 00. The four bytes must already exist,
// because the vector is not grown.
void Put32(std::vector<uint8_t>& bytes, std::size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The plain image of these items: header, table, data in order.
std::vector<uint8_t> Layout(const std::vector<Item>& items) {
    // Header and table are laid out first and zeroed, so unset fields read as 0. Two items take 64
    // + 128 = 192 bytes, and the first item's data starts at offset 192.
    std::vector<uint8_t> image(64 + 64 * items.size());
    std::memcpy(image.data() + 8, "ZRV_RES!", 8);
    Put32(image, 20, static_cast<uint32_t>(items.size()));
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::size_t record = 64 + 64 * i;
        Put32(image, record + 8, static_cast<uint32_t>(items[i].data.size()));
        // The image's size at this moment is where the item's data will begin, so this must come
        // before the insert below.
        Put32(image, record + 12, static_cast<uint32_t>(image.size()));
        // The name is copied without a terminator and relies on the zeroed record for its end. It
        // has the last 32 bytes of the record, and a longer name would run into what follows.
        std::memcpy(image.data() + record + 32, items[i].name.data(), items[i].name.size());
        image.insert(image.end(), items[i].data.begin(), items[i].data.end());
    }
    // The total is known once the last item is in. It is the size without the fill that Encrypt
    // adds.
    Put32(image, 16, static_cast<uint32_t>(image.size()));
    return image;
}

// CRC (the complement of zlib's CRC-32 over bytes 4..), fill to whole
// blocks, and the area after the header encrypted with the test key and IV.
std::vector<uint8_t> Encrypt(std::vector<uint8_t> plain) {
    const uint32_t size = static_cast<uint32_t>(plain[16] | plain[17] << 8 | plain[18] << 16 | plain[19] << 24);
    // Taken before the fill is added and before encryption, so it covers the plain bytes up to the
    // size in the header. Bytes 0 to 3 hold the CRC itself and are left out.
    Put32(plain, 0, ~static_cast<uint32_t>(crc32(0, plain.data() + 4, size - 4)));
    // Rounds the area after the header up to 16-byte blocks: a size of 205 leaves 141 bytes, which
    // become 144, and the image ends at 208. The size field still says 205.
    plain.resize(64 + (size - 64 + 15) / 16 * 16, 0);
    const std::vector<uint8_t> key = TestKey();
    const std::vector<uint8_t> iv = TestIv();
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int written = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(context, EVP_aes_128_cbc(), nullptr, key.data(), iv.data()), 1);
    // The data is already whole blocks, so one update call writes all of it and no final call is
    // needed. It is encrypted in place, and the 64 header bytes stay readable.
    EVP_CIPHER_CTX_set_padding(context, 0);
    EXPECT_EQ(EVP_EncryptUpdate(context, plain.data() + 64, &written, plain.data() + 64,
                                static_cast<int>(plain.size() - 64)),
              1);
    EVP_CIPHER_CTX_free(context);
    return plain;
}

// The signature trailer of a stored image: tag, public key, header bytes
// 4..63, SHA-256 of the stored item table and of the rest of the encrypted
// area, and the Ed25519 signature of all that.
std::vector<uint8_t> Trailer(const std::vector<uint8_t>& stored, const std::string& seed_hex) {
    // The header is not encrypted, so the count can be read from the stored image. Just its lowest
    // byte is used, which limits this helper to 255 items.
    const std::size_t count = stored[20];
    const std::size_t table_end = 64 + 64 * count;
    std::vector<uint8_t> trailer(reinterpret_cast<const uint8_t*>("ZRV_SIG1"),
                                 reinterpret_cast<const uint8_t*>("ZRV_SIG1") + 8);
    const std::vector<uint8_t> public_key = PublicKey(seed_hex);
    trailer.insert(trailer.end(), public_key.begin(), public_key.end());
    // The header copy starts after the CRC. The trailer therefore does not notice a new CRC by
    // itself, and a change is recognised by the field or digest it touches.
    trailer.insert(trailer.end(), stored.begin() + 4, stored.begin() + 64);
    for (const auto& digest : {Sha256(stored, 64, table_end), Sha256(stored, table_end, stored.size())}) {
        trailer.insert(trailer.end(), digest.begin(), digest.end());
    }
    // At this point the trailer holds 8 + 32 + 60 + 32 + 32 = 164 bytes, and the signature covers
    // them, public key included. With its 64 bytes the trailer is 228 long.
    const std::vector<uint8_t> signature = Sign(seed_hex, trailer.data(), trailer.size());
    trailer.insert(trailer.end(), signature.begin(), signature.end());
    return trailer;
}

// Takes the image by value, so the `stored` that the cases share stays unchanged.
std::vector<uint8_t> Joined(std::vector<uint8_t> stored, const std::vector<uint8_t>& trailer) {
    stored.insert(stored.end(), trailer.begin(), trailer.end());
    return stored;
}

// The flow says whether its file item was unpacked (pkgburner removes the
// unpack folder when the run ends).
const std::vector<Item> kFlow = {
    {"pkgburner.lua",
     "c_dbgMsg('MSG[FLOW]', io.open((...).unpackDir .. 'data.bin') and 'flow ran\\n' or 'no data.bin\\n') return true"},
    {"data.bin", "payload of the signed image"}};

class SignedImage : public FlowHostTest {
protected:
    void SetUp() override {
        FlowHostTest::SetUp();
        for (const char* seed : {kSeedA, kSeedB, kSeedOther}) test_capture::RegisterKey(seed);
    }
    // The station's key file: the test key, and a verify= line for each seed.
    void UseVerifyKeys(const std::vector<std::string>& seeds, const std::string& mac_hex = "") {
        std::string text = mac_hex.empty() ? TestKeyFileText() : TestKeyFileText(mac_hex);
        // The seed itself does not go into the file, just the public key derived from it.
        for (const std::string& seed : seeds) text += "verify=" + Hex(PublicKey(seed)) + "\n";
        WriteFile(key_path_, text);
        fs::permissions(key_path_, fs::perms::owner_read | fs::perms::owner_write);
    }
    // Both pkgburner and flowpack list take the image (the flow runs and
    // finds its file unpacked), or both refuse it with `message`, nothing
    // run; the unpack folder is gone either way.
    void ExpectOutcome(const std::string& what, const std::string& message,
                       const std::vector<std::pair<std::string, std::string>>& environment = {}) {
        const RunResult run = RunPkgburner({}, environment);
        // A refused image has an unpack folder too, as the signature is checked after the folder
        // is made. ASSERT guards the index below, but it leaves this helper alone, and the calling
        // test goes on.
        ASSERT_EQ(run.unpack_dirs.size(), 1u) << what;
        if (message.empty()) {
            EXPECT_EQ(run.status, 0) << what << ": " << run.err;
            EXPECT_NE(run.err.find(kFlowRan), std::string::npos) << what << ": " << run.err;
        } else {
            EXPECT_EQ(run.status, 1) << what;
            EXPECT_NE(run.err.find(message), std::string::npos) << what << ": " << run.err;
            // Looks for the prefix common to both of the script's messages, so a flow that ran
            // without its data file is noticed as well.
            EXPECT_EQ(run.err.find("MSG[FLOW]"), std::string::npos) << what;
        }
        EXPECT_FALSE(fs::exists(run.unpack_dirs[0])) << what;
        if (!environment.empty()) return;  // the change is made during the run
        const RunResult listed = RunFlowpack({"list", "--key", key_path_.string(), image_path_.string()});
        EXPECT_EQ(listed.status, message.empty() ? 0 : 1) << what << ": " << listed.err;
        if (!message.empty()) {
            EXPECT_NE(listed.err.find(message), std::string::npos) << what << ": " << listed.err;
        }
    }
};

TEST_F(SignedImage, ChangesAfterSigningAreRefusedEachWithItsOwnMessage) {
    const std::vector<uint8_t> plain = Layout(kFlow);
    const std::vector<uint8_t> stored = Encrypt(plain);
    const std::vector<uint8_t> trailer = Trailer(stored, kSeedA);
    struct Case {
        const char* what;
        std::function<std::vector<uint8_t>()> make;
        std::string message;  // empty: accepted
    };
    // Encrypt computes a new CRC for the changed images, while the trailer of the unchanged one is
    // reused. The message expected is thus from the signature check and not from the CRC's.
    const Case cases[] = {
        {"unchanged", [&] { return Joined(stored, trailer); }, ""},
        {"not signed", [&] { return stored; }, kUnsigned},
        {"changed item byte",
         [&] {
             std::vector<uint8_t> changed = plain;
             // Hits the "a" in "image", the end of data.bin's content. CBC carries a change into
             // later blocks but not earlier ones, so the encrypted table stays equal and the data
             // digest alone differs.
             changed[changed.size() - 3] ^= 0x01;
             return Joined(Encrypt(changed), trailer);
         },
         kItemData},
        {"item table (a name)",
         [&] {
             std::vector<uint8_t> changed = plain;
             // 64 bytes of header, 64 of the first record and 32 into the second: the "d" of
             // data.bin. CBC carries this change on into the item data, so both digests differ,
             // and the table is the one to be named.
             changed[64 + 64 + 32] = 'D';
             return Joined(Encrypt(changed), trailer);
         },
         kItemTable},
        {"header field (reserved byte 4)",
         [&] {
             std::vector<uint8_t> changed = plain;
             // The header lies outside the encrypted area, so both digests still match and just
             // the signed header copy differs.
             changed[4] = 0x5a;
             return Joined(Encrypt(changed), trailer);
         },
         kHeader},
        {"signature from another key", [&] { return Joined(stored, Trailer(stored, kSeedOther)); }, kNotListed},
        {"listed key, signed by another",
         [&] {
             std::vector<uint8_t> forged = Trailer(stored, kSeedOther);
             const std::vector<uint8_t> listed = PublicKey(kSeedA);
             // The public key follows the 8-byte tag. With a listed key in its place the trailer
             // passes the lookup, but the signature was made with another key and over other
             // bytes.
             std::copy(listed.begin(), listed.end(), forged.begin() + 8);
             return Joined(stored, forged);
         },
         kInvalid},
        {"truncated signature",
         [&] {
             std::vector<uint8_t> cut = Joined(stored, trailer);
             // Leaves 208 of the trailer's 228 bytes. The tag is still there, so the image must be
             // reported as cut short and not as unsigned.
             cut.resize(cut.size() - 20);
             return cut;
         },
         kCutShort},
        {"appended item",
         [&] {
             std::vector<Item> more = kFlow;
             more.push_back({"extra.bin", "added after signing"});
             return Joined(Encrypt(Layout(more)), trailer);
         },
         kCount},
        {"signature moved to another image",
         [&] {
             const std::vector<uint8_t> other = Encrypt(Layout({kFlow[0], {"data.bin", "another payload"}}));
             // This trailer is valid in itself and from a listed key. It belongs to an image whose
             // data.bin has 15 bytes instead of 27, so the signed size is what gives it away.
             return Joined(stored, Trailer(other, kSeedA));
         },
         kOtherImage},
    };
    // The key file is the same for each case; the loop replaces just the image.
    UseVerifyKeys({kSeedA});
    for (const Case& c : cases) {
        WriteImage(c.make());
        ExpectOutcome(c.what, c.message);
    }
}

TEST_F(SignedImage, EitherListedKeyIsTakenAndListSaysWhich) {
    const std::vector<uint8_t> stored = Encrypt(Layout(kFlow));
    UseVerifyKeys({kSeedA, kSeedB});
    for (const char* seed : {kSeedA, kSeedB}) {
        WriteImage(Joined(stored, Trailer(stored, seed)));
        // Compares addresses, not text. That works because the loop's list holds pointers to these
        // very arrays.
        ExpectOutcome(std::string("signed with ") + (seed == kSeedA ? "A" : "B"), "");
        // Listed again because ExpectOutcome does not hand back the output of its own run.
        const RunResult listed = RunFlowpack({"list", "--key", key_path_.string(), image_path_.string()});
        EXPECT_NE(listed.out.find(", signature verified by verify=" + Hex(PublicKey(seed)) + "\n"), std::string::npos)
            << listed.out;
    }
}

TEST_F(SignedImage, WithoutVerifyKeysNothingChanges) {
    const std::vector<uint8_t> stored = Encrypt(Layout(kFlow));
    WriteFile(key_path_, TestKeyFileText());
    fs::permissions(key_path_, fs::perms::owner_read | fs::perms::owner_write);
    // The signed image comes second on purpose: it is still in place for the list call after the
    // loop. Its key is listed nowhere, which must not matter when there is nothing to check
    // against.
    for (const auto& image : {stored, Joined(stored, Trailer(stored, kSeedOther))}) {
        WriteImage(image);
        ExpectOutcome("no verify= line", "");
    }
    const RunResult listed = RunFlowpack({"list", "--key", key_path_.string(), image_path_.string()});
    EXPECT_NE(listed.out.find(", signed (not checked: no verify= in the key file)\n"), std::string::npos) << listed.out;
}

// The image is read twice; a change after the first reading is found by the
// signature check of the second, before the CRC's.
TEST_F(SignedImage, ImageChangedBetweenTheTwoReadingsIsRefused) {
    const std::vector<uint8_t> stored = Encrypt(Layout(kFlow));
    WriteImage(Joined(stored, Trailer(stored, kSeedA)));
    UseVerifyKeys({kSeedA});
    // The offset is the last byte before the trailer, in the encrypted item data, hence the item
    // data message. The non-empty environment also makes ExpectOutcome skip the flowpack list run.
    ExpectOutcome("changed before the second reading", kItemData,
                  {{"ZRV_SPY_CHANGE_BETWEEN_READS", image_path_.string()},
                   {"ZRV_SPY_CHANGE_ON_START_READ", "3"},
                   {"ZRV_SPY_CHANGE_OFFSET", std::to_string(stored.size() - 1)}});
}

// flowpack's own keys and signatures: the signing key file stays private and
// out of every output, and what it signs is a standard Ed25519 signature.
TEST_F(SignedImage, KeygenSignAndPackMakeImagesTheStationTakes) {
    const fs::path sign_key = root_ / "release.sign";
    const RunResult made = RunFlowpack({"keygen", "--sign", sign_key.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string text = ReadFile(sign_key);
    std::smatch seed;
    // The failure message leaves out the file's text, because that could hold the signing key. The
    // public line further down can be printed.
    ASSERT_TRUE(std::regex_search(text, seed, std::regex("\nsign=([0-9a-f]{64})\n"))) << "no sign= line";
    // This seed is made during the test, so SetUp could not register it. It is done as soon as the
    // seed is known, before later output is produced.
    test_capture::RegisterKey(seed[1].str());
    // The comparison is exact: a single extra bit for group or others fails it.
    EXPECT_EQ(fs::status(sign_key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    std::smatch verify;
    ASSERT_TRUE(std::regex_search(made.out, verify, std::regex("\n(verify=[0-9a-f]{64})\n"))) << made.out;
    // Derives the public key from the seed with OpenSSL, so flowpack's printed line is checked by
    // other code than its own.
    EXPECT_EQ(verify[1].str(), "verify=" + Hex(PublicKey(seed[1].str())));

    test_capture::RegisterKey(kMacKeyHex);
    // The verify= line goes in just as keygen printed it, which shows that its output can be
    // pasted into a key file.
    WriteFile(key_path_, TestKeyFileText(kMacKeyHex) + verify[1].str() + "\n");
    fs::permissions(key_path_, fs::perms::owner_read | fs::perms::owner_write);
    // The files are packed by full path, yet the flow opens data.bin directly in the unpack
    // folder. ExpectOutcome below therefore also shows that the folder part is not kept in the
    // item name.
    for (const auto& item : kFlow) WriteFile(root_ / item.name, item.data);
    const RunResult packed = RunFlowpack({"pack", "--key", key_path_.string(), "--sign", sign_key.string(), "-o",
                                          image_path_.string(), (root_ / "pkgburner.lua").string(),
                                          (root_ / "data.bin").string()});
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_NE(packed.out.find(" with its MAC and signature written to "), std::string::npos) << packed.out;
    ExpectOutcome("MAC and signature by flowpack", "");
    const RunResult listed = RunFlowpack({"list", "--key", key_path_.string(), image_path_.string()});
    EXPECT_NE(listed.out.find(", MAC verified, signature verified by " + verify[1].str() + "\n"), std::string::npos)
        << listed.out;

    // OpenSSL takes flowpack's signature of the trailer.
    const std::vector<uint8_t> image = ReadBytes(image_path_);
    // Must hold before the subtraction below, which would otherwise point in front of the buffer.
    ASSERT_GT(image.size(), 228u);
    const uint8_t* trailer = image.data() + image.size() - 228;
    // The first 164 bytes are the signed message and the signature starts right after them.
    EXPECT_TRUE(Verifies(PublicKey(seed[1].str()), trailer + 164, trailer, 164));
    // Ed25519 gives the same signature for the same key and message, so the trailer built here can
    // be compared byte for byte. What precedes the last 228 bytes is taken as the stored image.
    EXPECT_EQ(std::vector<uint8_t>(trailer, trailer + 228), Trailer({image.begin(), image.end() - 228}, seed[1].str()));
}

}  // namespace
}  // namespace flow_test
