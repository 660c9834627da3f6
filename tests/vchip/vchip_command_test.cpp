// The `vchip` command: profiles refused by field, one daemon per folder,
// clean stop, run, env, dump, help.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vchip_harness.h"
#include "build_tree.h"

namespace {

using nlohmann::json;
using vchip_test::VchipBinary;

std::string Client() { return VCHIP_TEST_CLIENT; }

class VchipCommandTest : public vchip_test::VchipFixture {
protected:
    // The stream is a temporary that closes at the end of its statement, so the contents are on
    // disk before the path reaches a command.
    std::string WriteFile(const std::string& name, const std::string& contents) {
        const std::string path = Dir() + "/" + name;
        std::ofstream(path) << contents;
        return path;
    }
};

TEST_F(VchipCommandTest, MalformedProfileIsRefusedNamingTheField) {
    // Each text need only occur somewhere in the error output. Nested fields are joined by dots
    // and list items carry their index, so the name "../boot" under partitions reads
    // "partitions.../boot". The limits are tried one step beyond: nine bytes for identify where
    // eight are allowed, and 4097 bytes of raw data, two digits each, where 4096 are.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"bus": "one"})", "profile field 'bus': 'one' is not a number"},
        {R"({"bus": 0})", "profile field 'bus'"},
        {R"({"devnum": 128})", "profile field 'devnum'"},
        {R"({"stage": "bl3"})", "profile field 'stage'"},
        {R"({"identify": {"rom": "000102030405060708"}})", "profile field 'identify.rom': at most 8 bytes"},
        {R"({"identify": {"spl": "00"}})", "profile field 'identify.spl'"},
        {R"({"pages": {"1": "zz"}})", "profile field 'pages.1': is not hex text"},
        {R"({"memory": [{"address": 1}]})", "profile field 'memory[0]'"},
        {R"({"password": [1, 2, 300]})", "profile field 'password[2]'"},
        {R"({"partitions": {"../boot": 1}})", "profile field 'partitions.../boot'"},
        {R"({"faults": [{"kind": "meltdown"}]})", "profile field 'faults[0].kind': unknown fault kind 'meltdown'"},
        {R"({"faults": [{"kind": "control_error", "errno": "EWHAT"}]})", "profile field 'faults[0].errno'"},
        {R"({"faults": [{"kind": "vanish"}]})", "profile field 'faults[0].after'"},
        {R"({"bl2_requests": [{"size": 16, "sequence": 2}]})", "profile field 'bl2_requests[0].sequence': unknown field"},
        {R"({"bl2_requests": [{"seq": -1}]})", "profile field 'bl2_requests[0].seq'"},
        {R"({"bl2_requests": [{"raw": ")" + std::string(2 * 4097, '0') + R"("}]})",
         "profile field 'bl2_requests[0].raw': at most 4096 bytes"},
        {R"({"colour": "blue"})", "profile field 'colour': unknown field"},
        {R"([1])", "profile field '(top)'"},
        {R"({"bus": )", "not valid JSON"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string profile = WriteFile("bad" + std::to_string(i) + ".json", cases[i].first);
        // A folder of its own for each case, so that a socket found there can only come from that
        // case.
        const std::string dir = Dir() + "/bad" + std::to_string(i);
        const auto result = Run({VchipBinary(), "start", "--dir", dir, "--profile", profile});
        EXPECT_EQ(result.status, 1) << cases[i].first;
        EXPECT_NE(result.err.find(cases[i].second), std::string::npos) << cases[i].first << " -> " << result.err;
        EXPECT_FALSE(std::filesystem::exists(dir + "/vchip.sock")) << "a daemon started for " << cases[i].first;
    }
}

TEST_F(VchipCommandTest, OneDaemonPerFolderAndAStopThatCleansUp) {
    // The partition gives the chip a file whose survival is checked after the stop.
    StartChip({{"partitions", {{"boot", 4096}}}});
    const auto second = Run({VchipBinary(), "start", "--dir", StateDir()});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("already serves"), std::string::npos) << second.err;
    // The refused second start must have left the first daemon serving.
    ASSERT_EQ(Run({Client(), "1", "2", "ctrl-in:0x20:0:0:1"}).status, 0);

    // A file the daemon did not make must outlive the cleanup.
    std::ofstream(StateDir() + "/mine.txt") << "not the daemon's";
    StopChips();
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(StateDir()))
        left.push_back(std::filesystem::relative(entry.path(), StateDir()).string());
    // The iterator gives no fixed order, so the names are sorted before comparing. Partition
    // contents and the transcript stay for the user; the socket, the pid and lock files and the
    // device folders must be gone.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"mine.txt", "partitions", "partitions/chip0", "partitions/chip0/boot",
                                              "transcript.jsonl"}));
    // With no daemon left, status reports failure.
    EXPECT_EQ(Run({VchipBinary(), "status", "--dir", StateDir()}).status, 1);
    // A new daemon may take the folder again.
    EXPECT_EQ(Run({VchipBinary(), "start", "--dir", StateDir()}).status, 0);
    EXPECT_EQ(Run({VchipBinary(), "stop", "--dir", StateDir()}).status, 0);
}

TEST_F(VchipCommandTest, DeviceFilesOfAKilledDaemonAreClearedAtTheNextStart) {
    const std::string dir = Dir() + "/killed";
    ASSERT_EQ(Run({VchipBinary(), "start", "--dir", dir, "--devices", "2"}).status, 0);
    std::ifstream pid_file(dir + "/vchip.pid");
    pid_t pid = 0;
    ASSERT_TRUE(pid_file >> pid);
    // SIGKILL cannot be caught, so the daemon gets no chance to clean up.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    bool gone = false;
    // Signal 0 sends nothing and only asks whether the process exists; a zombie still counts, so
    // it must be reaped as well. The wait gives up after 2000 rounds of 5 ms, about ten seconds.
    for (int poll_round = 0; poll_round < 2000 && !gone; ++poll_round) {
        gone = ::kill(pid, 0) != 0;
        if (!gone) ::poll(nullptr, 0, 5);
    }
    ASSERT_TRUE(gone);
    EXPECT_TRUE(std::filesystem::exists(dir + "/devfs/001/003"));  // left behind

    // The new chip sits on another bus, so any file left from bus 1 would appear as an extra line
    // in the list.
    const std::string profile = WriteFile("bus7.json", R"({"bus": 7})");
    ASSERT_EQ(Run({VchipBinary(), "start", "--dir", dir, "--profile", profile}).status, 0);
    const auto listed = Run({VchipBinary(), "run", "--dir", dir, "--", Client(), "list"});
    EXPECT_EQ(listed.out, "bus 7 devnum 2 id 5a3c:c003 configs 1 endpoints 81/512 02/512\n");
    EXPECT_EQ(Run({VchipBinary(), "stop", "--dir", dir}).status, 0);
}

TEST_F(VchipCommandTest, DaemonEndsWithItsOwner) {
    const std::string dir = Dir() + "/owned";
    // The shell receives the binary as $0 and the folder as $1, and gives its own process number
    // as the owner. The echo runs only if the start succeeded, and the shell ends right after it.
    const auto started = Run({"/bin/sh", "-c", "\"$0\" start --dir \"$1\" --exit-with $$ && echo started",
                              VchipBinary(), dir});
    ASSERT_EQ(started.out, "started\n") << started.err;
    // The shell has ended; the daemon follows and cleans up.
    bool gone = false;
    for (int poll_round = 0; poll_round < 2000 && !gone; ++poll_round) {
        // The lock file is the sign that the cleanup is over. The check of the device folder below
        // does not wait again, so it relies on the lock going last.
        gone = !std::filesystem::exists(dir + "/vchip.lock");
        if (!gone) ::poll(nullptr, 0, 5);
    }
    EXPECT_TRUE(gone);
    EXPECT_FALSE(std::filesystem::exists(dir + "/devfs"));
}

TEST_F(VchipCommandTest, RunPassesTheExitStatusThrough) {
    const std::string dir = Dir() + "/own";
    // A command killed by a signal gives 128 plus its number, as in a shell: 128 + 9 = 137.
    const std::vector<std::pair<std::string, int>> cases = {
        {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -9 $$", 137}};
    for (const auto& [script, status] : cases) {
        EXPECT_EQ(Run({VchipBinary(), "run", "--dir", dir, "--", "/bin/sh", "-c", script}).status, status) << script;
    }
    // Each of those runs started its own daemon and stopped it again.
    EXPECT_FALSE(std::filesystem::exists(dir + "/vchip.sock"));
    const auto listed = Run({VchipBinary(), "run", "--dir", dir, "--devices", "2", "--", Client(), "list"});
    EXPECT_EQ(listed.out,
              "bus 1 devnum 2 id 5a3c:c003 configs 1 endpoints 81/512 02/512\n"
              "bus 1 devnum 3 id 5a3c:c003 configs 1 endpoints 81/512 02/512\n");
    // A program that cannot be found gives 127, again as in a shell.
    EXPECT_EQ(Run({VchipBinary(), "run", "--dir", dir, "--", Dir() + "/no-such-program"}).status, 127);
}

// Two runs on one folder share the daemon: the one that started it, ending
// first, waits for the other before stopping it. The order is made by events:
// the first command ends once the second runs, and the second looks at the
// chips only when the first run is waiting for it (its exclusive lock on the
// users file shows as a blocked request in /proc/locks).
TEST_F(VchipCommandTest, RunsOnOneFolderShareTheDaemon) {
    const std::string dir = Dir() + "/shared";
    const std::string marks = Dir() + "/marks";
    // The folder must exist before the script starts, since both commands leave their marks in it
    // with touch.
    std::filesystem::create_directories(marks);
    // The outer shell has the binary, state folder, client and marks folder as $0 to $3. The
    // single-quoted scripts have their own numbering: in the first $0 is the marks folder, in the
    // second $0 is the client, $1 the marks folder and $2 the process number of the first run,
    // which grep looks for in the blocked lock. Virtual time is switched off for each sleep so
    // that the loops wait in real time.
    const std::string script =
        "\"$0\" run --dir \"$1\" -- /bin/sh -c '"
        "until [ -e \"$0/second\" ]; do VCHIP_VIRTUAL_TIME=0 sleep 0.01; done; touch \"$0/first-done\"' \"$3\" &\n"
        "first=$!\n"
        "until [ -S \"$1/vchip.sock\" ]; do VCHIP_VIRTUAL_TIME=0 sleep 0.01; done\n"
        "\"$0\" run --dir \"$1\" -- /bin/sh -c 'touch \"$1/second\"\n"
        "  until [ -e \"$1/first-done\" ] && grep -Eq \"^[0-9]+: -> FLOCK +ADVISORY +WRITE +$2 \" /proc/locks; do\n"
        "    VCHIP_VIRTUAL_TIME=0 sleep 0.01; done\n"
        "  \"$0\" list' \"$2\" \"$3\" \"$first\"\n"
        "echo \"second $?\"; wait $first; echo \"first $?\"\n";
    const auto run = Run({"/bin/sh", "-c", script, VchipBinary(), dir, Client(), marks});
    // The chip line is printed after the first command has ended, so it would be missing if the
    // first run had stopped the daemon without waiting.
    EXPECT_EQ(run.out,
              "bus 1 devnum 2 id 5a3c:c003 configs 1 endpoints 81/512 02/512\n"
              "second 0\nfirst 0\n")
        << run.err;
    // Once both runs are over, the daemon must be stopped as well.
    EXPECT_FALSE(std::filesystem::exists(dir + "/vchip.sock"));
}

TEST_F(VchipCommandTest, EnvNamesTheFolderTheBridgeAndVirtualTime) {
    const auto env = Run({VchipBinary(), "env", "--dir", StateDir()});
    ASSERT_EQ(env.status, 0);
    std::istringstream lines(env.out);
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);) {
        // Everything before the first equals sign is the name; the names are collected in order
        // because the comparison below covers their order too.
        names.push_back(line.substr(0, line.find('=')));
        if (names.back() == "USB_DEVFS_PATH") {
            EXPECT_EQ(line, "USB_DEVFS_PATH=" + StateDir() + "/devfs");
        }
        if (names.back() == "UPDATE_SYSFS_ROOT") {
            EXPECT_EQ(line, "UPDATE_SYSFS_ROOT=" + StateDir() + "/sysfs");
        }
        if (names.back() == "LD_PRELOAD") {
            // Takes the first path of the list, from behind the equals sign up to the first colon.
            // Without a colon the length becomes huge and substr cuts it to the rest of the line.
            const std::string library = line.substr(line.find('=') + 1, line.find(':') - line.find('=') - 1);
            EXPECT_TRUE(std::filesystem::exists(library)) << line;
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"USB_DEVFS_PATH", "LD_PRELOAD", "VCHIP_VIRTUAL_TIME", "VCHIP_SOCKET",
                                               "VCHIP_DIR", "VCHIP_TRANSCRIPT", "UPDATE_SYSFS_ROOT", "ASAN_OPTIONS"}));
    const auto shell = Run({VchipBinary(), "env", "--dir", StateDir(), "--shell"});
    // Finding the text at position 0 with rfind makes this a test of how the output begins,
    // without searching further.
    EXPECT_EQ(shell.out.rfind("export USB_DEVFS_PATH='" + StateDir() + "/devfs'\n", 0), 0u) << shell.out;
}

TEST_F(VchipCommandTest, DumpCopiesAPartition) {
    // Only chip 1 has partitions, so a dump that ignored the chip number would fail.
    StartChips({json::object(), {{"partitions", {{"boot", 8192}, {"env", 16}, {"empty", 0}}}}});
    const std::string file = ChipStatus(1)["partitions"]["env"]["file"];
    {
        // Opened for reading and writing so that the file is not truncated; the text is exactly
        // the 16 bytes of the partition.
        std::fstream partition(file, std::ios::in | std::ios::out | std::ios::binary);
        partition << "sixteen bytes!!!";
    }
    const std::string out = Dir() + "/env.bin";
    // The bytes were written straight to the file behind the daemon's back, and the dump must show
    // them.
    EXPECT_EQ(Run({VchipBinary(), "dump", "--dir", StateDir(), "--chip", "1", "env", out}).status, 0);
    std::ifstream copy(out, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), "sixteen bytes!!!");
    EXPECT_EQ(ChipStatus(1)["partitions"]["boot"]["size"], 8192);
    // An empty partition gives an empty file.
    const std::string empty_out = Dir() + "/empty.bin";
    EXPECT_EQ(Run({VchipBinary(), "dump", "--dir", StateDir(), "--chip", "1", "empty", empty_out}).status, 0);
    EXPECT_TRUE(std::filesystem::exists(empty_out));
    EXPECT_EQ(std::filesystem::file_size(empty_out), 0u);
    // Without a chip number the command means chip 0, which has no partitions here.
    const auto missing = Run({VchipBinary(), "dump", "--dir", StateDir(), "env", out});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("chip 0 has no partition env"), std::string::npos) << missing.err;
}

TEST_F(VchipCommandTest, EveryCommandHasHelp) {
    for (const char* command : {"start", "env", "run", "status", "fault", "dump", "stop"}) {
        const auto result = Run({VchipBinary(), command, "--help"});
        EXPECT_EQ(result.status, 0) << command;
        // The usage text must open the regular output, not the error output.
        EXPECT_EQ(result.out.rfind(std::string("usage: vchip ") + command, 0), 0u) << result.out;
    }
    // Wrong usage gives 2, while a command that was understood but failed gives 1 in the tests
    // above.
    EXPECT_EQ(Run({VchipBinary()}).status, 2);
    EXPECT_EQ(Run({VchipBinary(), "frobnicate"}).status, 2);
}

}  // namespace
