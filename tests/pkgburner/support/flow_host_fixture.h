// End-to-end fixture for pkgburner and flowpack: every test gets its own
// folder holding a copy of pkgburner with its pkgburner_config/ (key file and
// image), runs the real binaries, and removes its folder and the unpack
// folders its runs created (found through the unpack_spy preload library).
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace flow_test {

namespace fs = std::filesystem;

// Key and IV of the test images, as hex text and as bytes.
inline constexpr char kKeyHex[] = "2b7e151628aed2a6abf7158809cf4f3c";
inline constexpr char kIvHex[] = "000102030405060708090a0b0c0d0e0f";
// MAC key of the test images that carry a MAC (a key file's mac= line).
inline constexpr char kMacKeyHex[] = "c0ffee0ddba11ad5eed0f5a17ed1ceb0a710ad5ca1ab1e5e1f1e550da7ab1e55";
std::vector<uint8_t> TestKey();
std::vector<uint8_t> TestIv();
std::string TestKeyFileText();
// The test key file with a mac= line for the given MAC key (64 hex digits).
std::string TestKeyFileText(const std::string& mac_hex);

struct RunResult {
    int status = -1;  // as the shell sees it; 128+N for signal N
    std::string out;
    std::string err;
    std::vector<std::string> unpack_dirs;  // created by this run, each ending in "/"
};

struct Item {
    std::string name;
    std::string data;
};

std::string ReadFile(const fs::path& path);
void WriteFile(const fs::path& path, const std::string& data);
std::vector<uint8_t> ReadBytes(const fs::path& path);
void WriteBytes(const fs::path& path, const std::vector<uint8_t>& data);

// Decrypts a stored image with the test key into its plain form (fill kept).
std::vector<uint8_t> Unseal(const std::vector<uint8_t>& stored);
// Stores the CRC and encrypts with the test key (img_size taken from the header).
std::vector<uint8_t> Reseal(std::vector<uint8_t> plain);
// Field access on a plain or stored image.
void SetLe32(std::vector<uint8_t>& image, std::size_t offset, uint32_t value);
uint32_t GetLe32(const std::vector<uint8_t>& image, std::size_t offset);
// Offset of item record `index`.
std::size_t ItemOffset(int index);
// Replaces the 32-byte name field of item `index`.
void SetItemName(std::vector<uint8_t>& plain, int index, const std::string& name);

class FlowHostTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs `flowpack pack --key <key file> -o <config>/flowpack.zrv` over the
    // items (written as files first, given in this order); returns the image.
    std::vector<uint8_t> PackImage(const std::vector<Item>& items);
    // An image whose entry module is the given Lua source, plus more items.
    std::vector<uint8_t> PackFlow(const std::string& entry_source, std::vector<Item> more = {});
    void WriteImage(const std::vector<uint8_t>& image);

    RunResult RunPkgburner(const std::vector<std::string>& arguments,
                           const std::vector<std::pair<std::string, std::string>>& environment = {});
    RunResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::vector<std::pair<std::string, std::string>>& environment = {});
    RunResult RunFlowpack(const std::vector<std::string>& arguments);

    // Every regular file below the folder, relative names, sorted.
    static std::vector<std::string> FilesBelow(const fs::path& folder);
    // Lua for the start of an entry module: copies what the run unpacked to
    // `folder` (pkgburner removes its unpack folder when the run ends).
    static std::string CopyUnpackedTo(const fs::path& folder);

    // Address-space limit (bytes) of the next programs run; 0 for none.
    uint64_t child_address_space_limit_ = 0;
    // When set: a descriptor the next programs get as their descriptor 3,
    // and what the test does while such a program runs (given its pid).
    int child_fd3_ = -1;
    std::function<void(pid_t)> while_running_;

    fs::path root_;    // the test's own folder
    fs::path app_;     // folder of the copied pkgburner
    fs::path config_;  // app_/pkgburner_config
    fs::path image_path_;
    fs::path key_path_;

private:
    std::vector<std::string> ReadSpyLog();
    fs::path spy_log_;
    std::size_t spy_lines_seen_ = 0;
    std::vector<std::string> unpack_dirs_;
    int pack_count_ = 0;
};

}  // namespace flow_test
