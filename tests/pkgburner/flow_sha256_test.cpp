// The flow's SHA-256 of a file (sha256_file), hashed in pkgburner's own
// process: known digests, files longer than one read, and the failures a flow
// must see as nil and why rather than a digest.
#include <gtest/gtest.h>
#include <lua.hpp>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "flow_sha256.h"
#include "host_function_cases.h"
#include "temp_folder_test.h"

namespace {

namespace fs = std::filesystem;

class FlowSha256 : public TempFolderTest {
protected:
    FlowSha256() : TempFolderTest("flow-sha256") {}

    std::string Write(const std::string& name, const std::string& data) {
        std::ofstream(folder_ / name, std::ios::binary) << data;
        return (folder_ / name).string();
    }

    static std::string Reference(const std::string& data) {
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
        std::string text;
        for (const unsigned char byte : digest) {
            static constexpr char kHex[] = "0123456789abcdef";
            text += kHex[byte >> 4];
            text += kHex[byte & 0xf];
        }
        return text;
    }
};

TEST_F(FlowSha256, DigestsOfFiles) {
    std::string pattern;
    // Longer than a read, not a whole number of them.
    for (std::size_t i = 0; i < 700 * 1024 + 13; ++i) pattern += static_cast<char>((i * 131 + i / 977) & 0xff);
    const struct {
        const char* name;
        std::string data;
        std::string want;
    } cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"long", pattern, Reference(pattern)},
    };
    for (const auto& c : cases) {
        std::string why;
        const std::optional<std::string> sum = flow_sha256_file(Write(c.name, c.data).c_str(), why);
        ASSERT_TRUE(sum.has_value()) << c.name << ": " << why;
        EXPECT_EQ(*sum, c.want) << c.name;
    }
}

// Through the host function as a flow calls it: a digest, or nil and why
// for what cannot be read (never a digest of nothing).
TEST_F(FlowSha256, HostFunction) {
    const std::string abc = Write("abc", "abc");
    fs::create_directories(folder_ / "folder");
    ExpectHostFunctionCases({
        {"return sha256_file('" + abc + "')", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"local s, why = sha256_file('" + (folder_ / "missing").string() + "') return tostring(s) .. '|' .. why",
         "nil|No such file or directory"},
        {"local s, why = sha256_file('" + (folder_ / "folder").string() + "') return tostring(s) .. '|' .. why",
         "nil|Is a directory"},
        {"return select('#', pcall(sha256_file))", "2"},
    });
}

}  // namespace
