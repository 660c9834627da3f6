// A burn is safe at its edges: however it ends, no unpack folder (the chip
// password, a copy of every packed image) is left behind; a Ctrl-C in a wait
// ends it; and the board gets only the images the package was made with.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "burn_board.h"
#include "build_tree.h"

namespace {

// Every process below `pid` (children first, then theirs).
std::vector<pid_t> Descendants(pid_t pid) {
    std::vector<pid_t> found;
    std::vector<pid_t> queue = {pid};
    while (!queue.empty()) {
        const pid_t parent = queue.back();
        queue.pop_back();
        std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
        for (pid_t child = 0; children >> child;) {
            found.push_back(child);
            queue.push_back(child);
        }
    }
    return found;
}

// The words of a process's command line.
std::vector<std::string> CommandLine(pid_t pid) {
    const std::string text = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> words;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\0', start);
        words.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return words;
}

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

class BurnExit : public BurnBoard {
protected:
    // pkgburner's unpack folders are found through a preload library that
    // logs each folder mkdtemp makes, so a run finds its own among others.
    std::vector<std::string> SpyEnvironment() {
        std::string preload = UNPACK_SPY_LIBRARY;
        for (const std::string& line : Environment()) {
            if (line.rfind("LD_PRELOAD=", 0) == 0) preload = line.substr(11) + ":" + preload;
        }
        return {"LD_PRELOAD=" + preload, "ZRV_SPY_MKDTEMP_LOG=" + SpyLog()};
    }
    std::string SpyLog() const { return (fs::path(Dir()) / "mkdtemp.log").string(); }
    std::vector<std::string> UnpackFolders() {
        std::vector<std::string> folders;
        std::istringstream lines(ReadAll(SpyLog()));
        for (std::string line; std::getline(lines, line);) folders.push_back(line);
        return folders;
    }

    // Runs the burn with `extra_env`. While it runs, another thread looks at
    // the processes below pkgburner until `wanted` picks one (given its
    // command line), then sends `signal_number` to the burn's process group,
    // as a terminal's Ctrl-C or burn-all's stop does.
    RunResult BurnAndSignal(std::vector<std::string> extra_env,
                            const std::function<bool(const std::vector<std::string>&)>& wanted, int signal_number) {
        const std::string program = (app_ / "pkgburner").string();
        std::atomic<bool> ended{false};
        std::atomic<pid_t> signalled{0};
        std::thread watcher([&] {
            while (!ended && signalled == 0) {
                for (const pid_t pid : Running(program)) {
                    for (const pid_t below : Descendants(pid)) {
                        if (signalled == 0 && wanted(CommandLine(below))) {
                            kill(-pid, signal_number);
                            signalled = pid;
                        }
                    }
                }
                usleep(2000);
            }
        });
        const std::vector<std::string> spy = SpyEnvironment();
        extra_env.insert(extra_env.end(), spy.begin(), spy.end());
        RunResult run = Run({program}, "", extra_env);
        ended = true;
        watcher.join();
        EXPECT_NE(signalled, 0) << "the burn ended before the moment to stop it came:\n" << run.err;
        return run;
    }

    // Processes whose executable is `program`.
    static std::vector<pid_t> Running(const std::string& program) {
        std::vector<pid_t> found;
        std::error_code error;
        for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            if (fs::read_symlink(entry.path() / "exe", error) == program) found.push_back(std::stoi(name));
        }
        return found;
    }
};

struct ExitCase {
    const char* name;
    int status;
    std::string message;  // part of stderr
};
void PrintTo(const ExitCase& c, std::ostream* out) { *out << c.name; }

class BurnEnds : public BurnExit, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(BurnEnds, WithoutItsUnpackFolder) {
    const ExitCase& c = GetParam();
    const std::string name = c.name;
    // The waits for BL2 and the TPL are long enough for a signal to find them.
    wait_ = "wait = { bl2 = 30, tpl = 30 },";
    // A manifest of 2 MiB (a long comment) that the flow reads whole.
    Pack(Manifest(name == "memory_limit" ? "reset = true, --[[" + std::string(2 << 20, 'c') + "]]" : "reset = true,"));
    json profile = Profile();
    if (name == "step_fails") {
        profile["faults"] = json::array({{{"kind", "wrong_ack"}, {"request", 0x32}, {"text", "ERR!"}, {"count", -1}}});
    }
    // BL2 is never entered: the flow polls for it with update identify,
    // sleeping between polls, for 30 s.
    if (name == "sigterm_in_a_step" || name == "sigint_in_a_wait") profile["bl2_load_address"] = 0xfffb0000;
    StartChip(profile);

    RunResult run;
    // The signals wait for real waits: update's and sleep's.
    const std::vector<std::string> real_time = {"VCHIP_VIRTUAL_TIME=0"};
    if (name == "bad_option") {
        run = Run({(app_ / "pkgburner").string(), "--no-such-option"}, "", SpyEnvironment());
    } else if (name == "memory_limit") {
        std::vector<std::string> env = SpyEnvironment();
        env.push_back("PKGBURNER_MEMORY_LIMIT=1M");
        run = Run({(app_ / "pkgburner").string()}, "", env);
    } else if (name == "sigterm_in_a_step") {
        // The poll's identify, once the wait has slept once (the flow
        // goes on polling after it, where a failed step would end the flow).
        bool waiting = false;
        run = BurnAndSignal(real_time, [&waiting](const std::vector<std::string>& words) {
            if (!words.empty() && BaseName(words[0]) == "sleep") waiting = true;
            return waiting && words.size() > 1 && BaseName(words[0]) == "update" && words[1] == "identify";
        }, SIGTERM);
    } else if (name == "sigint_in_a_wait") {
        run = BurnAndSignal(real_time, [](const std::vector<std::string>& words) {
            return !words.empty() && BaseName(words[0]) == "sleep";
        }, SIGINT);
    } else {
        run = Run({(app_ / "pkgburner").string()}, "", SpyEnvironment());
    }
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    const std::vector<std::string> folders = UnpackFolders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_FALSE(fs::exists(folders[0])) << folders[0] << " was left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Exits, BurnEnds,
    ::testing::Values(ExitCase{"bad_option", 207, "unknown argument --no-such-option"},
                      ExitCase{"step_fails", 207, "burn failed at step: partition boot"},
                      ExitCase{"sigterm_in_a_step", 128 + SIGTERM, "Flow stopped by SIGTERM"},
                      ExitCase{"sigint_in_a_wait", 128 + SIGINT, "Flow stopped by SIGINT"},
                      ExitCase{"memory_limit", 207, "Flow ran out of memory"},
                      ExitCase{"success", 0, "[14/14] reset: done"}),
    [](const auto& info) { return std::string(info.param.name); });

// The image CRC register (reflected CRC-32, no final inversion).
uint32_t CrcStep(uint32_t reg, uint8_t byte) {
    static const std::vector<uint32_t> table = [] {
        std::vector<uint32_t> t(256);
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return (reg >> 8) ^ table[(reg ^ byte) & 0xff];
}

// The register before `byte` was fed, given the one after (the top byte of
// the table's entries is unique, so the entry is known from the result).
uint32_t CrcStepBack(uint32_t reg, uint8_t byte) {
    for (uint32_t i = 0; i < 256; ++i) {
        const uint32_t entry = CrcStep(i, 0) ^ (i >> 8);
        if (entry >> 24 == reg >> 24) return ((reg ^ entry) << 8) | (i ^ byte);
    }
    return 0;
}

// `changed` with its 4 bytes at `at` set so that its CRC is that of
// `original`: a same-size swap a CRC check cannot tell apart.
std::string WithCrcOf(const std::string& original, std::string changed, std::size_t at) {
    uint32_t target = 0xFFFFFFFFu;
    for (const char c : original) target = CrcStep(target, static_cast<uint8_t>(c));
    uint32_t before = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < at; ++i) before = CrcStep(before, static_cast<uint8_t>(changed[i]));
    uint32_t after = target;
    for (std::size_t i = changed.size(); i-- > at + 4;) after = CrcStepBack(after, static_cast<uint8_t>(changed[i]));
    for (int i = 0; i < 4; ++i) after = CrcStepBack(after, 0);
    const uint32_t bytes = after ^ before;
    for (int i = 0; i < 4; ++i) changed[at + i] = static_cast<char>(bytes >> (8 * i));
    return changed;
}

// An image beside the package that is not the one it was made with is
// refused before anything goes to the board, naming the file.
TEST_F(BurnExit, SwappedBesideImageIsRefusedBeforeTheBoardIsTouched) {
    Pack(Manifest());
    StartChip(Profile());
    const std::string original = ReadAll(app_ / "system.simg");
    // Bytes inside the first raw chunk's data, so the image stays a valid sparse one.
    const std::size_t data = 28 + 12;
    std::string flipped = original;
    flipped[data + 100] ^= 1;
    struct Case {
        const char* what;
        std::string image;
        std::string why;
    };
    const Case cases[] = {
        {"one byte changed", flipped, "its CRC differs"},
        {"same CRC, made on purpose", WithCrcOf(original, flipped, data + 200), "its SHA-256 differs"},
        {"longer", original + "x", "has " + std::to_string(original.size() + 1) + " bytes, the package was made with "},
    };
    // pkgburner hashes by itself: no program on the path is needed for it.
    const fs::path no_programs = fs::path(Dir()) / "no-programs";
    fs::create_directories(no_programs);
    const std::vector<std::string> env = {"PATH=" + no_programs.string()};
    for (const Case& c : cases) {
        ASSERT_NE(c.image, original);
        WriteAll(app_ / "system.simg", c.image);
        ClearTranscript();
        const RunResult run = Burn({}, env);
        EXPECT_EQ(run.status, 207) << c.what << ": " << run.err;
        EXPECT_NE(run.err.find("ERR[BURN]partition system: image system.simg "), std::string::npos)
            << c.what << ": " << run.err;
        EXPECT_NE(run.err.find(c.why), std::string::npos) << c.what << ": " << run.err;
        EXPECT_TRUE(Requests().empty()) << c.what << ": the board was spoken to";
    }
    // The image it was made with still burns.
    WriteAll(app_ / "system.simg", original);
    const RunResult run = Burn({}, env);
    EXPECT_EQ(run.status, 0) << run.err;
}

// Help asks for nothing to be burned: the host's usage, then the flow's.
TEST_F(BurnExit, HelpPrintsBothUsagesAndBurnsNothing) {
    Pack(Manifest());
    StartChip(Profile());
    for (const char* word : {"--help", "-h"}) {
        const RunResult run = Run({(app_ / "pkgburner").string(), word}, "", SpyEnvironment());
        EXPECT_EQ(run.status, 0) << word << ": " << run.err;
        EXPECT_EQ(run.out.rfind("usage: pkgburner [ARGUMENT...]\n", 0), 0u) << run.out;
        const std::size_t flow = run.out.find("usage: pkgburner [--images DIR] [--device devN]\n");
        EXPECT_NE(flow, std::string::npos) << run.out;
        EXPECT_NE(run.out.find("nothing is burned", flow), std::string::npos) << run.out;
        EXPECT_TRUE(Requests().empty()) << word << ": the board was spoken to";
    }
    for (const std::string& folder : UnpackFolders()) EXPECT_FALSE(fs::exists(folder)) << folder;
}

}  // namespace
