// The image key file: accepted forms, every refusal, and no key material in
// any description.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "flow_key.h"
#include "temp_folder_test.h"

namespace {

namespace fs = std::filesystem;

// The digits of kKey are lower case, those of kIv upper case, and kMac mixes the two, so tests
// that parse them also show that either case is read.
constexpr char kKey[] = "00112233445566778899aabbccddeeff";
constexpr char kIv[] = "F0E1D2C3B4A5968778695A4B3C2D1E0F";
constexpr char kMac[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0FFEEDDCCBBAA99887766554433221100";

// Gives each test a folder of its own, and turns a text into a key file there so that cases can be
// written as strings.
class KeyFile : public TempFolderTest {
protected:
    KeyFile() : TempFolderTest("key-test") {}

    // The stream is a temporary, so it is flushed and closed at the end of its statement, before
    // the reader opens the path. Binary mode keeps CR and LF as given, and truncation lets one
    // test call this repeatedly on the same file.
    flow_key_result Read(const std::string& text, flow_key& key) {
        const fs::path path = folder_ / "flowpack.key";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        return flow_key_read(path.c_str(), key);
    }

    // A key file text refused with this status and description.
    struct Refused {
        const char* what;
        std::string text;
        flow_key_status status;
        std::string described;
    };
    // Checks with EXPECT rather than ASSERT, so one wrong case does not hide those after it; what
    // names the case in the failure message.
    void ExpectRefused(const std::vector<Refused>& cases) {
        for (const Refused& c : cases) {
            flow_key failed{};
            const flow_key_result result = Read(c.text, failed);
            EXPECT_EQ(result.status, c.status) << c.what;
            EXPECT_EQ(flow_key_describe(result), c.described) << c.what;
        }
    }
};

TEST_F(KeyFile, AcceptedForms) {
    // Without line breaks, so that each form below chooses its own line ends.
    const std::string key = std::string("key=") + kKey, iv = std::string("iv=") + kIv;
    const std::string forms[] = {
        key + "\n" + iv + "\n",
        iv + "\n" + key,                                          // any order, no final line break
        "# comment\n\n" + key + "\r\n  " + iv + "  \r\n# end\n",  // comments, blanks, CRLF, spaces
    };
    for (const std::string& text : forms) {
        flow_key parsed{};
        ASSERT_EQ(Read(text, parsed).status, flow_key_status::ok) << text;
        // First and last bytes show both the byte order and that the first digit of a pair is the
        // high half: F0 gives 0xf0, not 0x0f.
        EXPECT_EQ(parsed.key[0], 0x00);
        EXPECT_EQ(parsed.key[15], 0xff);
        EXPECT_EQ(parsed.iv[0], 0xf0);
        EXPECT_EQ(parsed.iv[15], 0x0f);
        EXPECT_FALSE(parsed.has_mac);
    }
}

TEST_F(KeyFile, MacKeyLine) {
    const std::string base = std::string("key=") + kKey + "\niv=" + kIv + "\n", mac = std::string("mac=") + kMac;
    flow_key parsed{};
    ASSERT_EQ(Read(mac + "\n" + base, parsed).status, flow_key_status::ok);
    EXPECT_TRUE(parsed.has_mac);
    EXPECT_EQ(parsed.mac[0], 0x0f);
    EXPECT_EQ(parsed.mac[16], 0xff);
    EXPECT_EQ(parsed.mac[31], 0x00);
    EXPECT_EQ(parsed.key[0], 0x00);

    // kKey has valid hex digits but only 32 of them, so the second case fails on length alone. A
    // missing line has no place in the file, so its description carries no line number.
    ExpectRefused({
        {"63 digits", base + mac.substr(0, mac.size() - 1), flow_key_status::bad_mac_line,
         "line 3 is not mac=<64 hex digits>"},
        {"32 digits", base + "mac=" + kKey, flow_key_status::bad_mac_line, "line 3 is not mac=<64 hex digits>"},
        {"repeated", mac + "\n" + base + mac, flow_key_status::repeated_mac, "line 4 repeats mac="},
        {"no key", mac + "\niv=" + kIv, flow_key_status::missing_key, "has no key= line"},
    });

    // Written and read back with the MAC key; without it, no mac= line.
    std::string text = flow_key_format(parsed);
    // The upper case half of kMac comes back in lower case: the file is written in one form
    // whatever form was read.
    EXPECT_NE(text.find(std::string("mac=") + "0f1e2d3c4b5a69788796a5b4c3d2e1f0ffeeddccbbaa99887766554433221100\n"),
              std::string::npos);
    flow_key again{};
    ASSERT_EQ(Read(text, again).status, flow_key_status::ok);
    EXPECT_TRUE(again.has_mac);
    EXPECT_TRUE(std::equal(std::begin(parsed.mac), std::end(parsed.mac), again.mac));
    // The mac bytes stay filled in; clearing the flag alone must keep the line out.
    parsed.has_mac = false;
    EXPECT_EQ(flow_key_format(parsed).find("mac="), std::string::npos);
}

TEST_F(KeyFile, VerifyLinesAndTheSigningKeyFile) {
    const std::string base = std::string("key=") + kKey + "\niv=" + kIv + "\n";
    const std::string verify = std::string("verify=") + kMac;
    flow_key parsed{};
    // Unlike mac=, this line may occur more than once. The first 7 characters of verify are the
    // prefix "verify=", so the second line holds 32 bytes of 0xaa.
    ASSERT_EQ(Read(base + verify + "\n" + verify.substr(0, 7) + std::string(64, 'a') + "\n", parsed).status,
              flow_key_status::ok);
    ASSERT_EQ(parsed.verify_count, 2);  // in file order
    EXPECT_EQ(parsed.verify[0][0], 0x0f);
    EXPECT_EQ(parsed.verify[1][31], 0xaa);
    flow_key again{};
    ASSERT_EQ(Read(flow_key_format(parsed), again).status, flow_key_status::ok);
    EXPECT_EQ(again.verify_count, 2);

    std::string many = base;
    for (std::size_t i = 0; i <= kMaxVerifyKeys; ++i) many += verify + "\n";
    ExpectRefused({
        {"63 digits", base + verify.substr(0, verify.size() - 1), flow_key_status::bad_verify_line,
         "line 3 is not verify=<64 hex digits>"},
        {"too many", many, flow_key_status::too_many_verify, "line 19: more than 16 verify= lines"},
        {"a signing key in a station's key file", base + "sign=" + kMac, flow_key_status::bad_line,
         "line 3 is not key=<32 hex digits> or iv=<32 hex digits>"},
    });

    // The signing key file: one sign= line, the verify= line as a comment.
    uint8_t seed[kSignSeedSize];
    // Not derived from the seed. It only fills the commented verify= line, so reading succeeds and
    // returns the seed alone.
    uint8_t public_key[kVerifyKeySize] = {0xab};
    // Every byte differs from its neighbours, so a shifted or swapped byte would fail the
    // comparison below.
    for (std::size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<uint8_t>(i);
    const fs::path sign_path = folder_ / "release.sign";
    std::ofstream(sign_path, std::ios::binary | std::ios::trunc) << flow_sign_key_format(seed, public_key);
    uint8_t read_back[kSignSeedSize] = {};
    ASSERT_EQ(flow_sign_key_read(sign_path.c_str(), read_back).status, flow_key_status::ok);
    EXPECT_TRUE(std::equal(std::begin(seed), std::end(seed), read_back));
    // The second text is a valid start of a station's key file, yet refused here at its first
    // line: the two kinds of file cannot stand in for each other.
    const std::pair<std::string, std::string> refused[] = {
        {"", "has no sign= line"},
        {base, "line 1 is not sign=<64 hex digits>"},
        {std::string("sign=") + kMac + "\nsign=" + kMac, "line 2 repeats sign="},
    };
    for (const auto& [text, described] : refused) {
        std::ofstream(sign_path, std::ios::binary | std::ios::trunc) << text;
        EXPECT_EQ(flow_key_describe(flow_sign_key_read(sign_path.c_str(), read_back)), described) << text;
    }
}

TEST_F(KeyFile, Refusals) {
    const std::string key = std::string("key=") + kKey, iv = std::string("iv=") + kIv;
    struct Case {
        const char* what;
        std::string text;
        flow_key_status status;
        int line;
    };
    const Case cases[] = {
        {"empty", "", flow_key_status::missing_key, 0},
        {"no iv", key + "\n", flow_key_status::missing_iv, 0},
        {"no key", "# only iv\n" + iv + "\n", flow_key_status::missing_key, 0},
        {"31 digits", key.substr(0, key.size() - 1) + "\n" + iv, flow_key_status::bad_line, 1},
        {"33 digits", key + "0\n" + iv, flow_key_status::bad_line, 1},
        {"not hex", key + "\niv=" + std::string(31, '0') + "g\n", flow_key_status::bad_line, 2},
        {"spaces around =", "key = " + std::string(kKey) + "\n" + iv, flow_key_status::bad_line, 1},
        {"unknown line", key + "\n" + iv + "\nmode=cbc\n", flow_key_status::bad_line, 3},
        {"repeated key", key + "\n" + key + "\n" + iv, flow_key_status::repeated, 2},
        {"too large", key + "\n" + iv + "\n#" + std::string(5000, 'x') + "\n", flow_key_status::too_large, 0},
    };
    for (const Case& c : cases) {
        flow_key parsed{};
        // kKey begins with byte 0x00, which a zeroed struct would already hold; 0x5a makes a write
        // to the output visible.
        std::fill(std::begin(parsed.key), std::end(parsed.key), 0x5a);
        const flow_key_result result = Read(c.text, parsed);
        EXPECT_EQ(result.status, c.status) << c.what;
        EXPECT_EQ(result.line, c.line) << c.what;
        // In "no iv" the key line itself is good, so the caller's struct may be filled only once
        // the whole file is accepted.
        EXPECT_EQ(parsed.key[0], 0x5a) << c.what << ": output touched on failure";
        const std::string described = flow_key_describe(result);
        EXPECT_EQ(described.find(kKey), std::string::npos) << c.what;
        // The first 8 digits alone, to catch a description that quotes only part of a refused
        // line.
        EXPECT_EQ(described.find("00112233"), std::string::npos) << c.what;
    }
}

TEST_F(KeyFile, MissingFileIsUnreadable) {
    flow_key parsed{};
    // Calls the reader directly, since Read would create the file first.
    const flow_key_result result = flow_key_read((folder_ / "none").c_str(), parsed);
    EXPECT_EQ(result.status, flow_key_status::unreadable);
    EXPECT_EQ(flow_key_describe(result), "cannot be read: No such file or directory");
}

TEST_F(KeyFile, FormatReadsBack) {
    flow_key key{};
    for (int i = 0; i < 16; ++i) {
        // Runs 0x00, 0x11 up to 15 * 17 = 0xff, while the iv runs down from 0xff to 0xf0, so
        // swapped fields or reversed bytes would show.
        key.key[i] = static_cast<uint8_t>(i * 17);
        key.iv[i] = static_cast<uint8_t>(255 - i);
    }
    flow_key parsed{};
    ASSERT_EQ(Read(flow_key_format(key), parsed).status, flow_key_status::ok);
    EXPECT_TRUE(std::equal(std::begin(key.key), std::end(key.key), parsed.key));
    EXPECT_TRUE(std::equal(std::begin(key.iv), std::end(key.iv), parsed.iv));
}

}  // namespace
