// pkgburner start-up: where it looks for its folder, what ends a run before
// the flow starts, and that the key never shows in any output.
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>

#include "flow_host_fixture.h"

namespace flow_test {
namespace {

TEST_F(FlowHostTest, ResourceThatIsNotARegularFile) {
    // The comparison with this text is for equality, so anything more on standard error makes a
    // case fail.
    const std::string expected = "error: res not existed in path " + image_path_.string() + "\n\n";
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    // The three cases share one message: a path that exists as a folder, or as a link to nothing,
    // counts as no image at all.
    const Case cases[] = {
        {"missing", [] {}},
        {"folder", [&] { fs::create_directory(image_path_); }},
        {"dangling link", [&] { fs::create_symlink(config_ / "gone.zrv", image_path_); }},
    };
    for (const Case& c : cases) {
        // Clears what the case before left at the path. A link is removed itself, not followed,
        // and without this step create_symlink would throw on the folder still standing there.
        fs::remove_all(image_path_);
        c.arrange();
        const RunResult run = RunPkgburner({});
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_EQ(run.err, expected) << c.what;
        // The image path is checked before an unpack folder is made, so there is none to clean up.
        EXPECT_TRUE(run.unpack_dirs.empty()) << c.what;
    }
}

TEST_F(FlowHostTest, KeyFileFaultsEndTheRunWithoutShowingTheKey) {
    PackFlow("return true");
    const std::string key_line = std::string("key=") + kKeyHex + "\n";
    struct Case {
        const char* what;
        std::string text;  // empty: no key file
        std::string reason;
    };
    // In "key twice" the second line is reported as a repeat, although the file has no iv= line
    // either: the faulty line is named before the absent one.
    const Case cases[] = {
        {"missing", "", "cannot be read: No such file or directory"},
        {"iv too short", key_line + "iv=" + std::string(kIvHex).substr(0, 30) + "\n",
         "line 2 is not key=<32 hex digits> or iv=<32 hex digits>"},
        {"no iv", key_line, "has no iv= line"},
        {"key twice", key_line + key_line, "line 2 repeats key= or iv="},
    };
    for (const Case& c : cases) {
        fs::remove(key_path_);
        // With an empty text the file stays removed, which gives the system's "No such file"
        // reason.
        if (!c.text.empty()) WriteFile(key_path_, c.text);
        const RunResult run = RunPkgburner({});
        EXPECT_EQ(run.status, 1) << c.what;
        // The source line number is left open so that edits to main.cpp do not break the test.
        // Path and reason go into the pattern unescaped, so a new reason must not hold regex signs
        // such as brackets or a plus.
        const std::regex expected("ERR\\[TLS\\]f\\(main\\.cpp\\)L[0-9]+:Key file " + key_path_.string() + " " +
                                  c.reason + "\nerror: Fail load image key\n\n");
        EXPECT_TRUE(std::regex_match(run.err, expected)) << c.what << ": " << run.err;
        // Searching for the first 8 digits also catches a key shown in part, on either output.
        EXPECT_EQ((run.out + run.err).find(std::string(kKeyHex).substr(0, 8)), std::string::npos) << c.what;
        EXPECT_EQ((run.out + run.err).find(std::string(kIvHex).substr(0, 8)), std::string::npos) << c.what;
        // Nothing is left behind when the key cannot be had.
        EXPECT_TRUE(run.unpack_dirs.empty()) << c.what;
    }
}

TEST_F(FlowHostTest, UnpackFolderThatCannotBeCreated) {
    PackFlow("return true");
    const RunResult run = RunPkgburner({}, {{"ZRV_SPY_MKDTEMP_FAIL", "1"}});
    EXPECT_EQ(run.status, 1);
    // The six characters match whether or not the X's of the mkdtemp template were replaced, since
    // the call fails. regex_match covers the whole output, so a flow that still ran and wrote an
    // error would show.
    EXPECT_TRUE(std::regex_match(run.err, std::regex("ERR\\[TLS\\]f\\(util\\.cpp\\)L[0-9]+:Fail create temp dir "
                                                     "/tmp/tmpdir\\.[A-Za-z0-9]{6}\n"
                                                     "error: Fail create unpack dir\n\n")))
        << run.err;
}

TEST_F(FlowHostTest, ConfigFolderIsFoundThroughASymbolicLink) {
    PackFlow("local args = ... io.write(args.fwDir) return true");
    const fs::path elsewhere = root_ / "elsewhere";
    fs::create_directories(elsewhere / "pkgburner_config");  // a decoy without image or key
    // The link has another name and another folder than the program, so neither the link's own
    // folder nor the name it was started by leads to the right config folder.
    fs::create_symlink(app_ / "pkgburner", elsewhere / "run-me");
    const RunResult run = RunProgram((elsewhere / "run-me").string(), {});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, config_.string() + "/");
}

TEST_F(FlowHostTest, RunPathIsTheConfigFolderOnly) {
    // The loader's diagnostics show the run path it searches for the Lua
    // library: the config folder, and no relative (current-folder) entry from
    // which a planted library could be loaded.
    PackFlow("return true");
    // LD_DEBUG=libs makes the dynamic loader write its library searches to standard error, so they
    // land in run.err.
    const RunResult run = RunPkgburner({}, {{"LD_DEBUG", "libs"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::regex search_path("search path=([^\t\n]*)\t\t\\(RUNPATH from file [^)]*pkgburner\\)");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(run.err, match, search_path)) << run.err;
    // The added colon ends the last folder like the others: "/a:/b" becomes "/a:/b:" and the loop
    // yields "/a" and "/b". An empty entry, which the loader takes as the current folder, comes
    // out as "" and fails the check below.
    const std::string folders = match[1].str() + ":";
    std::size_t start = 0;
    for (std::size_t end = folders.find(':'); end != std::string::npos; start = end + 1, end = folders.find(':', start)) {
        const std::string folder = folders.substr(start, end - start);
        // rfind from position 0 is a "starts with" test, so subfolders of the config folder that
        // the loader adds to its search are accepted.
        EXPECT_EQ(folder.rfind(config_.string(), 0), 0u) << "searched: " << folder;
    }
}

}  // namespace
}  // namespace flow_test
