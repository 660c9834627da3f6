/*
 * Gives each test its own installation in a temporary folder, runs the programs there as child
 * processes and removes the traces. SetUp places a copy of pkgburner beside a configuration folder
 * with the key file. The pack helpers have flowpack write an image into that folder, where the
 * next RunPkgburner finds it; Unseal, Reseal and WriteImage let a test alter it in between. Both
 * programs go through RunProgram, which sends output to files and preloads a library that logs
 * unpack folders. ReadSpyLog reads that log after each run and remembers the folders for TearDown.
 */
#include "flow_host_fixture.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "aes.h"
#include "res_image.h"
#include "test_capture.h"
#include "build_tree.h"

extern char** environ;

namespace flow_test {

namespace {

// Takes two digits at a time, so 0aff gives the bytes 10 and 255. The bound i + 1 < size drops a
// single digit left at the end instead of reading past it.
std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// mkdtemp replaces the X characters in the string itself, so pattern holds the real name
// afterwards. An empty TMPDIR counts as unset, and an empty path returned tells SetUp that no
// folder could be made. Resolving symbolic links gives tests one fixed spelling of the path to
// compare with.
fs::path MakeTempRoot() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/pkgburner-test.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return {};
    return fs::canonical(pattern);
}

}  // namespace

std::vector<uint8_t> TestKey() { return FromHex(kKeyHex); }
std::vector<uint8_t> TestIv() { return FromHex(kIvHex); }
std::string TestKeyFileText() {
    return std::string("# test key\nkey=") + kKeyHex + "\niv=" + kIvHex + "\n";
}

// Adds the MAC line to the plain key file, for tests that want a MAC key; SetUp writes the file
// without one.
std::string TestKeyFileText(const std::string& mac_hex) {
    return TestKeyFileText() + "mac=" + mac_hex + "\n";
}

// A file that cannot be opened gives an empty string and no failure. ReadSpyLog depends on this,
// as there may be no log before the first unpacking run.
std::string ReadFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void WriteFile(const fs::path& path, const std::string& data) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(data.data(), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(file.good()) << path;
}

std::vector<uint8_t> ReadBytes(const fs::path& path) {
    const std::string text = ReadFile(path);
    return {text.begin(), text.end()};
}

void WriteBytes(const fs::path& path, const std::vector<uint8_t>& data) {
    WriteFile(path, std::string(data.begin(), data.end()));
}

std::vector<uint8_t> Unseal(const std::vector<uint8_t>& stored) {
    std::vector<uint8_t> plain = stored;
    const std::vector<uint8_t> key = TestKey();
    const std::vector<uint8_t> iv = TestIv();
    AES_ctx ctx;
    AES_init_ctx_iv(&ctx, key.data(), iv.data());
    // Rounds down to whole blocks, so bytes after the last block are copied unchanged: of 244
    // bytes after the header, 240 are decrypted. The stored image must be at least as long as the
    // header, or the subtraction would wrap around.
    const uint32_t area = static_cast<uint32_t>(plain.size() - res_image::kHeaderSize) / 16 * 16;
    AES_CBC_decrypt_buffer(&ctx, plain.data() + res_image::kHeaderSize, area);
    return plain;
}

// The counterpart of Unseal: a test decrypts an image, edits fields in the plain bytes and seals
// it again with the same test key. No MAC key is given to seal here.
std::vector<uint8_t> Reseal(std::vector<uint8_t> plain) {
    const std::vector<uint8_t> key = TestKey();
    const std::vector<uint8_t> iv = TestIv();
    res_image::seal(plain, key.data(), iv.data());
    return plain;
}

void SetLe32(std::vector<uint8_t>& image, std::size_t offset, uint32_t value) {
    res_image::store_le32(image.data() + offset, value);
}

uint32_t GetLe32(const std::vector<uint8_t>& image, std::size_t offset) {
    return res_image::load_le32(image.data() + offset);
}

std::size_t ItemOffset(int index) {
    return static_cast<std::size_t>(res_image::kHeaderSize + index * res_image::kItemSize);
}

void SetItemName(std::vector<uint8_t>& plain, int index, const std::string& name) {
    // The field is cleared first so that nothing of a longer old name remains. A name that fills
    // the whole field is stored without a terminating zero, which lets a test build such a record.
    uint8_t* field = plain.data() + ItemOffset(index) + res_image::kNameOffset;
    std::memset(field, 0, res_image::kNameSize);
    std::memcpy(field, name.data(), std::min<std::size_t>(name.size(), res_image::kNameSize));
}

void FlowHostTest::SetUp() {
    test_capture::RegisterKey(kKeyHex);
    test_capture::RegisterKey(kMacKeyHex);
    root_ = MakeTempRoot();
    // A failure here leaves SetUp with the other paths unset, but TearDown still runs, which is
    // why it checks root_ before removing anything.
    ASSERT_FALSE(root_.empty()) << "no temporary folder";
    app_ = root_ / "app";
    config_ = app_ / "pkgburner_config";
    fs::create_directories(config_);
    // Running a copy makes the configuration folder beside it private to this test, so tests do
    // not see each other's images or keys.
    fs::copy_file(PKGBURNER_BINARY, app_ / "pkgburner");
    image_path_ = config_ / "flowpack.zrv";
    key_path_ = config_ / "flowpack.key";
    WriteFile(key_path_, TestKeyFileText());
    fs::permissions(key_path_, fs::perms::owner_read | fs::perms::owner_write);
    spy_log_ = root_ / "unpack-dirs.log";
}

std::string FlowHostTest::CopyUnpackedTo(const fs::path& folder) {
    // The piece of Lua must stand in the main chunk of the flow, where the three dots are the
    // arguments it was started with. The dot put after unpackDir makes cp take the contents and
    // not the folder itself, and relies on unpackDir ending in a slash.
    return "assert(os.execute(\"cp -a '\" .. (...).unpackDir .. \".' '" + folder.string() + "'\"))\n";
}

void FlowHostTest::TearDown() {
    // Picks up folders logged since the last read before the list is used for removal.
    ReadSpyLog();
    for (const std::string& folder : unpack_dirs_) {
        // Only folders this test's runs reported, and only of the unpack form.
        if (folder.rfind("/tmp/tmpdir.", 0) == 0) fs::remove_all(folder);
    }
    if (!root_.empty()) fs::remove_all(root_);
}

std::vector<std::string> FlowHostTest::ReadSpyLog() {
    std::vector<std::string> fresh;
    std::istringstream lines(ReadFile(spy_log_));
    std::string line;
    std::size_t number = 0;
    while (std::getline(lines, line)) {
        // Skips the lines that earlier calls have handled. With 2 lines seen and 3 in the log,
        // only the third is returned and the count becomes 3. Callers get the path with a final
        // slash, while the list for TearDown keeps it as logged.
        if (number++ < spy_lines_seen_) continue;
        fresh.push_back(line + "/");
        unpack_dirs_.push_back(line);
    }
    spy_lines_seen_ = number;
    return fresh;
}

RunResult FlowHostTest::RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                                   const std::vector<std::pair<std::string, std::string>>& environment) {
    std::vector<std::string> variables;
    std::string preload = UNPACK_SPY_LIBRARY;
    // In a sanitizer build a report must not pass as the status 1 that many
    // tests expect, so reports get exit statuses of their own.
    std::string asan_options = "verify_asan_link_order=0:exitcode=86";
    std::string ubsan_options = "exitcode=87";
    // Inherited values of the three special variables are merged, not copied, so that each appears
    // only once in the child. The spy library stays first in LD_PRELOAD, where its functions take
    // precedence. Inherited sanitizer options go in front because a later setting overrides an
    // earlier one, so the exit statuses set above remain in force.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        if (variable.rfind("LD_PRELOAD=", 0) == 0) {
            preload += ":" + variable.substr(11);
        } else if (variable.rfind("ASAN_OPTIONS=", 0) == 0) {
            asan_options = variable.substr(13) + ":" + asan_options;
        } else if (variable.rfind("UBSAN_OPTIONS=", 0) == 0) {
            ubsan_options = variable.substr(14) + ":" + ubsan_options;
        } else {
            variables.push_back(variable);
        }
    }
    std::vector<std::pair<std::string, std::string>> extra;
    for (const auto& [name, value] : environment) {
        if (name == "ASAN_OPTIONS") {
            // Appended last, so a test's own sanitizer options win over both the inherited ones
            // and the defaults.
            asan_options += ":" + value;
        } else {
            extra.emplace_back(name, value);
        }
    }
    variables.push_back("LD_PRELOAD=" + preload);
    variables.push_back("ASAN_OPTIONS=" + asan_options);
    variables.push_back("UBSAN_OPTIONS=" + ubsan_options);
    variables.push_back("ZRV_SPY_MKDTEMP_LOG=" + spy_log_.string());
    for (const auto& [name, value] : extra) variables.push_back(name + "=" + value);

    // envp and argv hold pointers into the strings, so variables and argv_text must be complete by
    // now and must not grow again before execve. Both arrays end with a null pointer, as execve
    // requires.
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : argv_text) argv.push_back(word.data());
    argv.push_back(nullptr);

    const fs::path out_path = root_ / "run.out";
    const fs::path err_path = root_ / "run.err";
    RunResult result;
    const pid_t child = fork();
    // The child sends its output to files and not to pipes, so it cannot block on a full pipe
    // while the parent waits. Each preparation step that fails has its own exit status from 123 to
    // 127. _exit is used so that the child does not flush buffers or run exit handlers inherited
    // from the test program.
    if (child == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
        // dup2 onto itself would keep close-on-exec.
        if (child_fd3_ >= 0 && (child_fd3_ == 3 ? fcntl(3, F_SETFD, 0) : dup2(child_fd3_, 3)) < 0) _exit(123);
        // A stray relative file name lands in the test's folder, where tests look for it.
        if (chdir(root_.c_str()) != 0) _exit(124);
        // Set in the child and as the last step before execve, so the limit applies to the program
        // under test and never to the test process. It survives the exec.
        if (child_address_space_limit_ != 0) {
            const rlimit limit{child_address_space_limit_, child_address_space_limit_};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(125);
        }
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    // The hook runs while the child is alive or at least not yet collected, so a test can send it
    // signals. It must not wait for the child itself, or waitpid below would fail and the run
    // would be reported as impossible.
    if (child > 0 && while_running_) while_running_(child);
    if (child < 0 || waitpid(child, &status, 0) != child) {
        ADD_FAILURE() << "cannot run " << program;
        return result;
    }
    // Follows the shell's convention for signals: a child killed by signal 9 gives 137, which
    // keeps it apart from an ordinary small exit status.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = ReadFile(out_path);
    result.err = ReadFile(err_path);
    test_capture::Output(program, result.out, result.err);
    result.unpack_dirs = ReadSpyLog();
    return result;
}

RunResult FlowHostTest::RunPkgburner(const std::vector<std::string>& arguments,
                                     const std::vector<std::pair<std::string, std::string>>& environment) {
    return RunProgram((app_ / "pkgburner").string(), arguments, environment);
}

RunResult FlowHostTest::RunFlowpack(const std::vector<std::string>& arguments) {
    return RunProgram(FLOWPACK_BINARY, arguments);
}

std::vector<uint8_t> FlowHostTest::PackImage(const std::vector<Item>& items) {
    // A new folder for each call, items0, items1 and so on, so that files from an earlier image do
    // not mix with this one. Subfolders are not created, so item names must be plain file names.
    const fs::path folder = root_ / ("items" + std::to_string(pack_count_++));
    fs::create_directories(folder);
    std::vector<std::string> arguments = {"pack", "--key", key_path_.string(), "-o", image_path_.string()};
    // Images without the entry module are built on purpose here.
    const bool entry = std::any_of(items.begin(), items.end(), [](const Item& item) {
        return res_image::kind_of(item.name) == res_image::item_kind::lua_module &&
               res_image::module_name_of(item.name) == "pkgburner";
    });
    if (!entry) arguments.push_back("--no-entry");
    for (const Item& item : items) {
        WriteFile(folder / item.name, item.data);
        arguments.push_back((folder / item.name).string());
    }
    const RunResult packed = RunFlowpack(arguments);
    EXPECT_EQ(packed.status, 0) << packed.err;
    return ReadBytes(image_path_);
}

std::vector<uint8_t> FlowHostTest::PackFlow(const std::string& entry_source, std::vector<Item> more) {
    // The entry module goes in front, so its record index is 0 and the further items follow from 1
    // in the order given.
    more.insert(more.begin(), Item{"pkgburner.lua", entry_source});
    return PackImage(more);
}

void FlowHostTest::WriteImage(const std::vector<uint8_t>& image) {
    // Replaces the image that the next RunPkgburner will load, usually with one a test has
    // altered.
    WriteBytes(image_path_, image);
}

std::vector<std::string> FlowHostTest::FilesBelow(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // Folders themselves are not listed, so an empty one goes unnoticed. Paths are relative to
        // the start folder and sorted below, because the iterator's order is unspecified.
        if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), folder).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace flow_test
