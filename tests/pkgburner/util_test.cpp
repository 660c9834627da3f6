// Host utilities: the log line, the fatal exit, folders and file services.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "util.h"
#include "temp_folder_test.h"

namespace {

namespace fs = std::filesystem;

// Passing the message through "%s" makes its percent signs plain data. Each capture must be read
// back before the next one starts, because gtest allows only one stderr capture at a time.
std::string Logged(const std::string& tag, const std::string& message) {
    testing::internal::CaptureStderr();
    zrv_log_out(tag.c_str(), "%s", message.c_str());
    return testing::internal::GetCapturedStderr();
}

TEST(LogLine, TagThenMessageCutToTheLine) {
    const std::string tag100(100, 'T');
    const std::string long_message = std::string(400, 'm') + "\n";
    struct Case {
        const char* what;
        std::string tag, message, expected;
    };
    // Two limits apply: the tag is cut to 96 characters, then the whole line to 351. With the
    // 8-character tag, 343 of the 400 m's fit; with the 100-character tag, 96 T's leave room for
    // 255.
    const Case cases[] = {
        {"plain", "MSG[TLS]", "Unpacking0...\n", "MSG[TLS]Unpacking0...\n"},
        {"tag cut to 96", tag100, "x\n", std::string(96, 'T') + "x\n"},
        {"percent written literally", "T%d%s", "100% %s %n\n", "T%d%s100% %s %n\n"},
        // The line holds 351 characters; the closing line break is lost with the cut.
        {"message cut", "MSG[TLS]", long_message, "MSG[TLS]" + std::string(351 - 8, 'm')},
        {"long tag and message", tag100, long_message, std::string(96, 'T') + std::string(351 - 96, 'm')},
    };
    for (const Case& c : cases) EXPECT_EQ(Logged(c.tag, c.message), c.expected) << c.what;
}

TEST(LogLine, ErrorTagNamesTheSourceFileAndLine) {
    testing::internal::CaptureStderr();
    // The log macro must stay on the very next line, since the expected text is computed from this
    // line's number plus one.
    const int line = __LINE__ + 1;
    ZRV_LOG_ERR("Fail in loader[%s],ret %d\n", "pkgburner", -290);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERR[TLS]f(util_test.cpp)L" + std::to_string(line) + ":Fail in loader[pkgburner],ret -290\n");
}

TEST(Die, PrintsErrorAndAnEmptyLineAndExitsWithOne) {
    // The statement runs in a child process, so the test itself survives the exit. The message
    // brings one line break and the pattern wants two, with nothing before or after.
    EXPECT_EXIT(die("Fail create l state\n"), ::testing::ExitedWithCode(1), "^error: Fail create l state\n\n$");
}

TEST(ExecutablePath, ConfigFolderIsBesideTheRealExecutable) {
    std::string executable;
    ASSERT_EQ(_get_path_of_executable(executable), 0);
    EXPECT_EQ(executable, fs::read_symlink("/proc/self/exe").string());
    // The old text must be replaced, not appended to. The expected result ends in a slash, so a
    // file name can be added directly.
    std::string config = "old";
    ASSERT_EQ(get_path_of_executable(config), 0);
    EXPECT_EQ(config, fs::path(executable).parent_path().string() + "/pkgburner_config/");
}

class FileServices : public TempFolderTest {
protected:
    FileServices() : TempFolderTest("util-test") {}
};

// Links are judged by their target: one to a file counts, a dangling one does not. Folders and
// devices are not regular files.
TEST_F(FileServices, RegularFileTest) {
    std::ofstream(folder_ / "file") << "x";
    fs::create_symlink(folder_ / "file", folder_ / "link");
    fs::create_symlink(folder_ / "gone", folder_ / "dangling");
    fs::create_directory(folder_ / "folder");
    EXPECT_TRUE(is_regular_file((folder_ / "file").c_str()));
    EXPECT_TRUE(is_regular_file((folder_ / "link").c_str()));
    EXPECT_FALSE(is_regular_file((folder_ / "dangling").c_str()));
    EXPECT_FALSE(is_regular_file((folder_ / "folder").c_str()));
    EXPECT_FALSE(is_regular_file("/dev/null"));
}

TEST_F(FileServices, FileSize) {
    std::ofstream(folder_ / "five") << "12345";
    EXPECT_EQ(get_filesize((folder_ / "five").c_str()), 5);
    const std::string missing = (folder_ / "missing").string();
    testing::internal::CaptureStderr();
    // A missing file gives 0, the same as an empty one, so only the message on stderr tells them
    // apart.
    EXPECT_EQ(get_filesize(missing.c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Can't stat " + missing + " : No such file or directory\n");
}

TEST_F(FileServices, SaveStreamAsFile) {
    const std::string target = (folder_ / "out.bin").string();
    // The NUL and the line break inside the data show that the length argument decides what is
    // written, not the end of a string.
    const char data[] = "a\0b\nc";
    ASSERT_EQ(_save_stream_as_file(5, target.c_str(), data), 0);
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(data, 5));

    const std::string empty = (folder_ / "empty").string();
    // Length 0 still succeeds and leaves an empty file behind.
    ASSERT_EQ(_save_stream_as_file(0, empty.c_str(), data), 0);
    EXPECT_EQ(fs::file_size(empty), 0u);

    const std::string nowhere = (folder_ / "no-such-folder" / "x").string();
    testing::internal::CaptureStderr();
    // A missing parent folder is not created; the failed open returns 363, distinct from the 364
    // of a failed write.
    EXPECT_EQ(_save_stream_as_file(5, nowhere.c_str(), data), 363);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "fail in open" + nowhere + "\n");
}

TEST_F(FileServices, SaveStreamReportsAFullDisk) {
    // /dev/full opens for writing and fails every write with ENOSPC.
    testing::internal::CaptureStderr();
    const std::string data(100000, 'x');
    EXPECT_EQ(_save_stream_as_file(static_cast<int32_t>(data.size()), "/dev/full", data.data()), 364);
    // The line number in util.cpp is left open, so edits to that file do not break this test.
    EXPECT_TRUE(std::regex_match(testing::internal::GetCapturedStderr(),
                                 std::regex("ERR\\[TLS\\]f\\(util\\.cpp\\)L[0-9]+:Fail write 100000 bytes to /dev/full\n")));
}

TEST(UnpackFolder, TwoFoldersAreFreshAndOwnerOnly) {
    std::string first = "unchanged", second;
    ASSERT_EQ(create_temp_unique_dir(first), 0);
    ASSERT_EQ(create_temp_unique_dir(second), 0);
    for (const std::string& folder : {first, second}) {
        EXPECT_TRUE(std::regex_match(folder, std::regex("/tmp/tmpdir\\.[A-Za-z0-9]{6}/"))) << folder;
        EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder;
    }
    EXPECT_NE(first, second);
    // These folders lie outside any fixture, so the test removes them itself; fs::remove accepts a
    // folder only when it is empty.
    fs::remove(first);
    fs::remove(second);
}

}  // namespace
