// The key scan finds a planted key in every form, at every base64 alignment
// and inside other text, and nothing in output without it; the scan program
// fails on a leak, passes on clean output and refuses to run without keys.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "key_leak.h"
#include "build_tree.h"

namespace {

namespace fs = std::filesystem;

constexpr char kKeyHex[] = "00ff10ef20df30cf40bf50af609f708f";

std::string Base64(const std::string& bytes) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    std::size_t at = 0;
    for (; at + 3 <= bytes.size(); at += 3) {
        const uint32_t group = static_cast<uint8_t>(bytes[at]) << 16 | static_cast<uint8_t>(bytes[at + 1]) << 8 |
                               static_cast<uint8_t>(bytes[at + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) text += kDigits[(group >> shift) & 0x3F];
    }
    if (at < bytes.size()) {
        uint32_t group = static_cast<uint8_t>(bytes[at]) << 16;
        if (at + 1 < bytes.size()) group |= static_cast<uint8_t>(bytes[at + 1]) << 8;
        text += kDigits[(group >> 18) & 0x3F];
        text += kDigits[(group >> 12) & 0x3F];
        text += at + 1 < bytes.size() ? kDigits[(group >> 6) & 0x3F] : '=';
        text += '=';
    }
    return text;
}

TEST(KeyLeak, FindsEveryFormInsideOtherText) {
    const std::vector<uint8_t> key = key_leak::from_hex(kKeyHex);
    ASSERT_EQ(key.size(), 16u);
    const std::vector<key_leak::form> forms = key_leak::forms_of(key);
    const std::string raw(key.begin(), key.end());
    std::string upper = kKeyHex;
    for (char& digit : upper) digit = static_cast<char>(std::toupper(digit));
    struct Case {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"raw", "log: " + raw + " end"},
        {"hex", std::string("key=") + kKeyHex + "\n"},
        {"HEX", "KEY " + upper},
        {"base64 alone", Base64(raw)},
        {"base64 after one byte", Base64("x" + raw + "tail")},
        {"base64 after two bytes", Base64("xy" + raw + "t")},
        {"base64 after three bytes", Base64("xyz" + raw)},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(key_leak::find("prefix " + c.text + " suffix", forms).empty()) << c.what;
    }
    // The key's hex cut short, and a key that differs in one byte, are not a leak.
    std::string other = raw;
    other[8] = static_cast<char>(other[8] ^ 0x01);
    EXPECT_TRUE(key_leak::find(std::string(kKeyHex).substr(0, 30) + " " + Base64(other), forms).empty());
}

class KeyLeakScan : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "key-leak-test.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        fs::remove_all(folder_);
        fs::remove(folder_.string() + ".out");
    }
    void Write(const std::string& name, const std::string& text) {
        std::ofstream(folder_ / name, std::ios::binary) << text;
    }
    // Exit status of the scan over the folder; its output goes to a file, so
    // that nothing of the planted key reaches the test log.
    int Scan() {
        const std::string command =
            std::string(KEY_LEAK_SCAN) + " " + folder_.string() + " > " + folder_.string() + ".out 2>&1";
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    fs::path folder_;
};

TEST_F(KeyLeakScan, FailsOnAPlantedKeyOnly) {
    Write("output-1.log", "=== pkgburner\nMSG[TLS]Unpacking0...\n");
    EXPECT_EQ(Scan(), 2) << "no keys registered";
    Write("keys", std::string(kKeyHex) + "\n");  // holds the key itself; not scanned
    EXPECT_EQ(Scan(), 0);
    Write("output-2.log", std::string("ERR[TLS]bad key ") + kKeyHex + "\n");
    EXPECT_EQ(Scan(), 1);
}

}  // namespace
