// flowpack end to end: keygen, pack, and list reading what pack wrote and
// refusing what pkgburner refuses.
#include <sys/stat.h>

#include <functional>
#include <regex>
#include <string>

#include "flow_host_fixture.h"
#include "res_image.h"
#include "build_tree.h"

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

    // A missing folder (pkgburner_config/ of a fresh installation) is made.
    const fs::path fresh = root_ / "fresh" / "pkgburner_config" / "flowpack.key";
    const RunResult made_folder = RunFlowpack({"keygen", fresh.string()});
    EXPECT_EQ(made_folder.status, 0) << made_folder.err;
    EXPECT_EQ(made_folder.out, "flowpack: created folder " + fresh.parent_path().string() +
                                   "\nflowpack: new key written to " + fresh.string() + "\n");
    ASSERT_EQ(stat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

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

// pack reads file items a piece at a time while it encrypts and writes; the
// image is byte for byte the one laid out and sealed whole in memory: items
// across and exactly at the 1 MiB pieces, odd sizes, an empty one.
TEST_F(FlowHostTest, PackWritesTheSameBytesAsTheImageSealedWhole) {
    const fs::path folder = root_ / "items";
    fs::create_directories(folder);
    std::vector<res_image::item_input> items;
    auto add = [&](const std::string& name, std::string data) {
        WriteFile(folder / name, data);
        items.push_back({name, std::vector<uint8_t>(data.begin(), data.end())});
    };
    std::string big(3 * (1 << 20) + 5, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    // Name order, as pack takes a folder's files.
    add("a.bin", big);
    // Ends the plain bytes after the header (table of 6 records, a.bin, b.bin) at 4 MiB exactly.
    add("b.bin", std::string((1 << 20) - 6 * 64 - 5, 'x'));
    add("c.bin", "");
    add("d.bin", std::string(17, 'd'));
    add("e.bin", std::string(1 << 20, 'e'));
    add("pkgburner.lua", "return true");
    const RunResult packed = RunFlowpack({"pack", "--key", key_path_.string(), "-o", image_path_.string(), folder.string()});
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(ReadBytes(image_path_), Reseal(res_image::layout(items)));
    EXPECT_EQ(RunPkgburner({}).status, 0);
}

// A file item is read while the image is written: one whose content is not
// what it listed (here a /proc file, listed with size 0 but not empty) would
// put other bytes under the recorded size. Refused; the old image is kept.
TEST_F(FlowHostTest, PackRefusesAFileThatIsNotWhatItListed) {
    PackFlow("return true");
    const std::vector<uint8_t> before = ReadBytes(image_path_);
    const RunResult refused =
        RunFlowpack({"pack", "--key", key_path_.string(), "-o", image_path_.string(), "--no-entry", "/proc/version"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "flowpack: /proc/version changed while it was packed\n");
    EXPECT_EQ(ReadBytes(image_path_), before);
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
    WriteFile(root_ / "dup.lua", "return 1");
    WriteFile(folder / "dup.lua", "return 2");
    WriteFile(root_ / "dup.zrv", "return 3");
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
        {"one module from two items",
         {"pack", "--key", key, "-o", out, "--no-entry", (root_ / "dup.lua").string(), (root_ / "dup.zrv").string()},
         1, "flowpack: items dup.lua and dup.zrv are both Lua module dup\n"},
        {"folder with a subfolder", {"pack", "--key", key, "-o", out, folder.string()}, 1, "is not a regular file\n"},
        {"missing item", {"pack", "--key", key, "-o", out, (root_ / "none").string()}, 1,
         "is neither a file nor a folder\n"},
        {"missing key", {"pack", "--key", (root_ / "none.key").string(), "-o", out, (root_ / "dup.lua").string()}, 1,
         "none.key cannot be read: No such file or directory\n"},
        {"no items", {"pack", "--key", key, "-o", out}, 2, "pack needs at least one ITEM"},
        {"no output", {"pack", "--key", key, (root_ / "dup.lua").string()}, 2, "-o IMAGE is required"},
        {"no key", {"pack", "-o", out, (root_ / "dup.lua").string()}, 2, "--key KEYFILE is required"},
        {"unknown command", {"unpack"}, 2, "flowpack: unknown command unpack\n"},
        {"output is a folder",
         {"pack", "--key", key, "-o", (config_ / "folder").string(), "--no-entry", (root_ / "dup.lua").string()},
         1, "flowpack: cannot write " + (config_ / "folder").string() + ": Is a directory\n"},
    };
    for (const Case& c : cases) {
        const RunResult run = RunFlowpack(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.what;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.what << ": " << run.err;
        EXPECT_EQ(ReadBytes(image_path_), old_image) << c.what;
    }
    // A 31-character name is the longest that fits its field.
    const RunResult longest =
        RunFlowpack({"pack", "--key", key, "-o", out, "--no-entry", (root_ / std::string(31, 'o')).string()});
    EXPECT_EQ(longest.status, 0) << longest.err;
    // No temporary files remain beside the image.
    EXPECT_EQ(FilesBelow(config_), (std::vector<std::string>{"flowpack.key", "flowpack.zrv"}));
}

// What a sub-command is asked to do is never a file: help words print the
// sub-command's usage and touch nothing, option-looking words are refused
// unless they come after "--".
TEST_F(FlowHostTest, HelpAndOptionWordsAreNeverFileNames) {
    const std::vector<uint8_t> old_image = PackFlow("return true");
    const std::string key = key_path_.string(), out = image_path_.string();
    WriteFile(root_ / "pkgburner.lua", "return true");
    const std::string item = (root_ / "pkgburner.lua").string();
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string out_begins;
        std::string err_has;
    };
    const Case cases[] = {
        {{"keygen", "--help"}, 0, "usage: flowpack keygen", ""},
        {{"keygen", "-h"}, 0, "usage: flowpack keygen", ""},
        {{"pack", "--help"}, 0, "usage: flowpack pack", ""},
        {{"pack", "--key", key, "-o", out, item, "-h"}, 0, "usage: flowpack pack", ""},
        {{"list", "--key", key, out, "--help"}, 0, "usage: flowpack list", ""},
        {{"--help"}, 0, "usage: flowpack pack", ""},
        {{"keygen", "-x"}, 2, "", "flowpack: unknown option -x\n"},
        {{"keygen", "--key"}, 2, "", "flowpack: unknown option --key\n"},
        {{"pack", "--key", key, "-o", out, item, "--bogus"}, 2, "", "flowpack: unknown option --bogus\n"},
        {{"pack", "--key", key, "-o", "-q", item}, 2, "", "flowpack: -o needs a value\n"},
        {{"pack", "--key", "--help-me", "-o", out, item}, 2, "", "flowpack: --key needs a value\n"},
        {{"list", "--key", key, "-v", out}, 2, "", "flowpack: unknown option -v\n"},
    };
    for (const Case& c : cases) {
        const RunResult run = RunFlowpack(c.arguments);
        std::string words;
        for (const std::string& word : c.arguments) words += " " + word;
        EXPECT_EQ(run.status, c.status) << words << ": " << run.err;
        EXPECT_EQ(run.out.rfind(c.out_begins, 0), 0u) << words << ": " << run.out;
        if (c.err_has.empty()) {
            EXPECT_EQ(run.err, "") << words;
        } else {
            EXPECT_NE(run.err.find(c.err_has), std::string::npos) << words << ": " << run.err;
        }
    }
    // Nothing was written: no key or image named after a help or option word.
    EXPECT_EQ(FilesBelow(root_ / "app"), (std::vector<std::string>{"pkgburner", "pkgburner_config/flowpack.key",
                                                                   "pkgburner_config/flowpack.zrv"}));
    for (const char* name : {"--help", "-h", "-x", "--key", "-q", "--bogus", "-v"})
        EXPECT_FALSE(fs::exists(root_ / name)) << name;
    EXPECT_EQ(ReadBytes(image_path_), old_image);

    // After "--" such a word is a file name like any other.
    const RunResult dashed = RunFlowpack({"keygen", "--", "-x"});
    EXPECT_EQ(dashed.status, 0) << dashed.err;
    EXPECT_TRUE(fs::exists(root_ / "-x"));
}

TEST_F(FlowHostTest, EveryToolPrintsTheProjectVersion) {
    const RunResult flowpack = RunFlowpack({"--version"});
    EXPECT_EQ(flowpack.status, 0);
    EXPECT_EQ(flowpack.out, std::string("flowpack ") + ZRV_VERSION + "\n");
    // pkgburner answers with no image at all; "--version" among other words is the flow's.
    fs::remove(image_path_);
    const RunResult host = RunPkgburner({"--version"});
    EXPECT_EQ(host.status, 0);
    EXPECT_EQ(host.out, std::string("pkgburner ") + ZRV_VERSION + "\n");
    EXPECT_EQ(host.err, "");
    PackFlow("local args = ... io.write(args.n, args[1], args[2]) return true");
    const RunResult flow = RunPkgburner({"--version", "x"});
    EXPECT_EQ(flow.status, 0);
    EXPECT_EQ(flow.out, "2--versionx");
}

// pack checks what it packs: a module that does not compile, with its file
// and line, and a flow without its entry module are refused before anything
// is written.
TEST_F(FlowHostTest, PackRefusesFlowsThatCannotRun) {
    const std::vector<uint8_t> old_image = PackFlow("return true");
    const fs::path folder = root_ / "flow";
    fs::create_directories(folder);
    WriteFile(folder / "pkgburner.lua", "local helper = require('helper')\nreturn helper.ok\n");
    WriteFile(folder / "helper.lua.zrv", "local t = {}\n\nt.ok = (true\nreturn t\n");
    const std::string key = key_path_.string(), out = image_path_.string();

    const RunResult broken = RunFlowpack({"pack", "--key", key, "-o", out, folder.string()});
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.err, "flowpack: Lua module does not compile: " + (folder / "helper.lua.zrv").string() +
                              ":4: ')' expected (to close '(' at line 3) near 'return'\n");
    EXPECT_EQ(ReadBytes(image_path_), old_image);

    WriteFile(folder / "helper.lua.zrv", "return { ok = true }\n");
    fs::rename(folder / "pkgburner.lua", root_ / "entry.lua");
    const RunResult no_entry = RunFlowpack({"pack", "--key", key, "-o", out, folder.string()});
    EXPECT_EQ(no_entry.status, 1);
    EXPECT_NE(no_entry.err.find("flowpack: no entry module pkgburner.lua among the items"), std::string::npos)
        << no_entry.err;
    EXPECT_EQ(ReadBytes(image_path_), old_image);
    // Asked for, an image without the entry is written (a library image).
    EXPECT_EQ(RunFlowpack({"pack", "--key", key, "-o", out, "--no-entry", folder.string()}).status, 0);

    // The entry given as a file of its own, beside a folder: the whole flow runs.
    fs::rename(root_ / "entry.lua", root_ / "pkgburner.lua");
    const RunResult packed =
        RunFlowpack({"pack", "--key", key, "-o", out, folder.string(), (root_ / "pkgburner.lua").string()});
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(RunPkgburner({}).status, 0);
}

// A key file other users can read still works, but both tools say so.
TEST_F(FlowHostTest, KeyFileOpenToOthersIsAWarning) {
    PackFlow("return true");
    const RunResult quiet = RunFlowpack({"list", "--key", key_path_.string(), image_path_.string()});
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(RunPkgburner({}).err, "MSG[TLS]Unpacking0...\n");

    fs::permissions(key_path_, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
    const std::string warning = "flowpack: warning: key file " + key_path_.string() +
                                " is open to other users (mode 0644); chmod 600 " + key_path_.string() + "\n";
    const RunResult listed = RunFlowpack({"list", "--key", key_path_.string(), image_path_.string()});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.err, warning);
    const RunResult run = RunPkgburner({});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "MSG[TLS]Warning: key file " + key_path_.string() +
                           " is open to other users (mode 0644); chmod 600 it\nMSG[TLS]Unpacking0...\n");
}

// Standard output going to a full device: a run that worked exits 1, and says why.
TEST_F(FlowHostTest, LostOutputIsNotASuccess) {
    PackFlow("print('burned') return true");
    const std::string shell = "exec \"$0\" \"$@\" > /dev/full";
    const RunResult listed =
        RunProgram("/bin/sh", {"-c", shell, FLOWPACK_BINARY, "list", "--key", key_path_.string(),
                               image_path_.string()});
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(listed.err, "flowpack: error writing standard output\n");
    const RunResult burned = RunProgram("/bin/sh", {"-c", shell, (app_ / "pkgburner").string()});
    EXPECT_EQ(burned.status, 1);
    EXPECT_NE(burned.err.find("pkgburner: error writing standard output\n"), std::string::npos) << burned.err;
}

}  // namespace
}  // namespace flow_test
