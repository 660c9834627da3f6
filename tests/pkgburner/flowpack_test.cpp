// flowpack end to end: keygen, pack, and list reading what pack wrote and
// refusing what pkgburner refuses.
#include <sys/stat.h>

#include <functional>
#include <regex>
#include <string>

#include "flow_host_fixture.h"

namespace flow_test {
namespace {

TEST_F(FlowHostTest, KeygenWritesAPrivateKeyAndNeverOverwrites) {
    const fs::path first = root_ / "first.key";
    const fs::path second = root_ / "second.key";
    const RunResult made = RunFlowpack({"keygen", first.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_EQ(RunFlowpack({"keygen", second.string()}).status, 0);

    struct stat info {};
    ASSERT_EQ(stat(first.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    const std::string text = ReadFile(first);
    EXPECT_TRUE(std::regex_match(text, std::regex("(#[^\n]*\n)*key=[0-9a-f]{32}\niv=[0-9a-f]{32}\n"))) << text;
    EXPECT_NE(text, ReadFile(second));
    EXPECT_EQ((made.out + made.err).find(text.substr(text.find("key=") + 4, 8)), std::string::npos);

    const RunResult again = RunFlowpack({"keygen", first.string()});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "flowpack: " + first.string() + " exists; a key file is never overwritten\n");
    EXPECT_EQ(ReadFile(first), text);

    // A generated key serves both programs.
    fs::copy_file(first, key_path_, fs::copy_options::overwrite_existing);
    PackFlow("return true");
    EXPECT_EQ(RunPkgburner({}).status, 0);
}

TEST_F(FlowHostTest, ListReadsWhatPackWrote) {
    const fs::path folder = root_ / "flow";
    fs::create_directories(folder);
    WriteFile(folder / "pkgburner.lua", "return require('helper').ok");
    WriteFile(folder / "helper.lua.zrv", "return { ok = true }");
    WriteFile(folder / "boot.bin", std::string(1000, 'b'));
    WriteFile(root_ / "empty.txt", "");
    const RunResult packed = RunFlowpack(
        {"pack", "--key", key_path_.string(), "-o", image_path_.string(), folder.string(), (root_ / "empty.txt").string()});
    ASSERT_EQ(packed.status, 0) << packed.err;
    const int img_size = 64 + 4 * 64 + 27 + 20 + 1000;
    EXPECT_EQ(packed.out, "flowpack: 4 items, image of " + std::to_string(img_size) + " bytes written to " +
                              image_path_.string() + "\n");

    const RunResult listed = RunFlowpack({"list", "--key", key_path_.string(), image_path_.string()});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const std::vector<uint8_t> image = ReadBytes(image_path_);
    char crc[16];
    std::snprintf(crc, sizeof crc, "0x%08x", GetLe32(image, 0));
    // A folder's files come in name order, then the next argument.
    EXPECT_EQ(listed.out, "image " + image_path_.string() + ": " + std::to_string(img_size) + " bytes, 4 items, crc " +
                              crc +
                              "\n"
                              "      1000  file  boot.bin\n"
                              "        20  lua   helper.lua.zrv (module helper)\n"
                              "        27  lua   pkgburner.lua (module pkgburner)\n"
                              "         0  file  empty.txt\n");
    EXPECT_EQ(listed.err, "");
    EXPECT_EQ(image.size() % 16, 0u);
    EXPECT_EQ(RunPkgburner({}).status, 0);
}

TEST_F(FlowHostTest, ListRefusesWhatPkgburnerRefuses) {
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
        std::string message;
    };
    const Case cases[] = {
        {"encrypted byte", [](auto& image) { image[80] ^= 1; }, "crc err, ori 0x"},
        {"escaping name",
         [](auto& image) {
             std::vector<uint8_t> plain = Unseal(image);
             SetItemName(plain, 1, "../outside");
             image = Reseal(plain);
         },
         "res item[1] ../outside leaves the unpack dir\n"},
        {"lua syntax error",
         [](auto& image) {
             std::vector<uint8_t> plain = Unseal(image);
             SetItemName(plain, 1, "broken.lua");
             image = Reseal(plain);
         },
         "err(3) while load item[broken]\n"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> image = PackFlow("return true", {{"data.bin", "not lua ("}});
        c.damage(image);
        WriteImage(image);
        const RunResult listed = RunFlowpack({"list", "--key", key_path_.string(), image_path_.string()});
        EXPECT_EQ(listed.status, 1) << c.what;
        EXPECT_EQ(listed.out, "") << c.what;
        EXPECT_NE(listed.err.find(c.message), std::string::npos) << c.what << ": " << listed.err;
        EXPECT_NE(listed.err.find("flowpack: image " + image_path_.string() + " rejected"), std::string::npos);
        const RunResult run = RunPkgburner({});
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.what << ": " << run.err;
    }
}

TEST_F(FlowHostTest, PackRefusesBadItemsAndKeepsTheOldImage) {
    const std::vector<uint8_t> old_image = PackFlow("return true");
    const fs::path folder = root_ / "bad";
    fs::create_directories(folder / "sub");
    WriteFile(root_ / std::string(32, 'n'), "x");
    WriteFile(root_ / (std::string(31, 'o')), "x");
    WriteFile(root_ / "dup.lua", "x");
    WriteFile(folder / "dup.lua", "y");
    fs::create_directories(config_ / "folder");
    const std::string key = key_path_.string(), out = image_path_.string();
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"name of 32 characters", {"pack", "--key", key, "-o", out, (root_ / std::string(32, 'n')).string()}, 1,
         "flowpack: item name " + std::string(32, 'n') + " must have 1 to 31 characters\n"},
        {"duplicate name", {"pack", "--key", key, "-o", out, (root_ / "dup.lua").string(), (folder / "dup.lua").string()},
         1, "flowpack: two items named dup.lua\n"},
        {"folder with a subfolder", {"pack", "--key", key, "-o", out, folder.string()}, 1, "is not a regular file\n"},
        {"missing item", {"pack", "--key", key, "-o", out, (root_ / "none").string()}, 1,
         "is neither a file nor a folder\n"},
        {"missing key", {"pack", "--key", (root_ / "none.key").string(), "-o", out, (root_ / "dup.lua").string()}, 1,
         "none.key cannot be read: No such file or directory\n"},
        {"no items", {"pack", "--key", key, "-o", out}, 2, "pack needs at least one ITEM"},
        {"no output", {"pack", "--key", key, (root_ / "dup.lua").string()}, 2, "-o IMAGE is required"},
        {"no key", {"pack", "-o", out, (root_ / "dup.lua").string()}, 2, "--key KEYFILE is required"},
        {"unknown command", {"unpack"}, 2, "flowpack: unknown command unpack\n"},
        {"output is a folder", {"pack", "--key", key, "-o", (config_ / "folder").string(), (root_ / "dup.lua").string()},
         1, "flowpack: cannot write " + (config_ / "folder").string() + ": Is a directory\n"},
    };
    for (const Case& c : cases) {
        const RunResult run = RunFlowpack(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.what;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.what << ": " << run.err;
        EXPECT_EQ(ReadBytes(image_path_), old_image) << c.what;
    }
    // A 31-character name is the longest that fits its field.
    const RunResult longest = RunFlowpack({"pack", "--key", key, "-o", out, (root_ / std::string(31, 'o')).string()});
    EXPECT_EQ(longest.status, 0) << longest.err;
    // No temporary files remain beside the image.
    EXPECT_EQ(FilesBelow(config_), (std::vector<std::string>{"flowpack.key", "flowpack.zrv"}));
}

}  // namespace
}  // namespace flow_test
