// Faults injected per profile, and the chip leaving the bus: what a plain
// libusb-0.1 client sees.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "test_bytes.h"
#include "vchip_harness.h"
#include "build_tree.h"

namespace {

using nlohmann::json;

std::string Client() { return VCHIP_TEST_CLIENT; }

// How long a wait for an event may last before the test calls it a hang: a
// guard, far beyond any machine's pace, not a timing check.
constexpr std::chrono::seconds kHangGuard{120};

class VchipFaultTest : public vchip_test::VchipFixture {};

struct FaultCase {
    const char* name;
    json faults;
    std::vector<std::string> operations;
    std::string expected;  // client output between "claim 0\n" and "release 0\n"
};

// Large-memory commands that engage the bulk pipe: read 8 bytes / write 512.
const std::string kRead8 = "ctrl-out:0x12:8:1:00000000080000000000000000000000";
const std::string kWrite512 = "ctrl-out:0x11:512:1:00000000000200000000000000000000";

TEST_F(VchipFaultTest, InjectedFaultsAsTheClientSeesThem) {
    const std::vector<FaultCase> cases = {
        {"control error on the second identify",
         json::array({{{"kind", "control_error"}, {"request", "0x20"}, {"occurrence", 2}, {"errno", "EIO"}}}),
         {"ctrl-in:0x20:0:0:4", "ctrl-in:0x20:0:0:4", "ctrl-in:0x20:0:0:4"},
         "ctrl-in 4 02030000\nctrl-in -5 \nctrl-in 4 02030000\n"},
        {"control error for ever, default EPIPE",
         json::array({{{"kind", "control_error"}, {"request", 0x40}, {"count", -1}}}),
         {"ctrl-in:0x40:0:1:64", "ctrl-in:0x40:0:1:64", "ctrl-in:0x20:0:0:1"},
         "ctrl-in -32 \nctrl-in -32 \nctrl-in 1 02\n"},
        {"two in a row", json::array({{{"kind", "control_error"}, {"count", 2}, {"errno", "ETIMEDOUT"}}}),
         {"ctrl-in:0x20:0:0:1", "ctrl-out:0x01:0:0:00", "ctrl-in:0x20:0:0:1"},
         "ctrl-in -110 \nctrl-out -110\nctrl-in 1 02\n"},
        {"stalled control request", json::array({{{"kind", "control_stall"}, {"request", 1}}}),
         {"ctrl-out:0x01:0:0:00:2000", "ctrl-out:0x01:0:0:00"}, "ctrl-out -110\nctrl-out 1\n"},
        {"reply replaced", json::array({{{"kind", "reply"}, {"request", 0x20}, {"data", "00000000"}}}),
         {"ctrl-in:0x20:0:0:4"}, "ctrl-in 4 00000000\n"},
        {"reply without NUL", json::array({{{"kind", "no_nul"}, {"request", 0x40}, {"text", "AB"}}}),
         {"ctrl-in:0x40:0:1:5"}, "ctrl-in 5 4142414241\n"},
        {"unknown request stalls the pipe", json::array(), {"ctrl-in:0x77:0:0:4"}, "ctrl-in -32 \n"},
        {"bulk refused", json::array({{{"kind", "bulk_error"}, {"endpoint", 129}, {"errno", "EPIPE"}}}),
         {kRead8, "bulk-in:512", "bulk-in:512"}, "ctrl-out 16\nbulk-in -32 \nbulk-in 8 0000000000000000\n"},
        {"bulk reply missing", json::array({{{"kind", "bulk_missing"}, {"endpoint", 129}}}),
         {kRead8, "bulk-in:512:1000"}, "ctrl-out 16\nbulk-in -110 \n"},
        {"bulk reply short", json::array({{{"kind", "bulk_short"}, {"endpoint", 129}, {"length", 3}}}),
         {kRead8, "bulk-in:512"}, "ctrl-out 16\nbulk-in 3 000000\n"},
        {"bulk write taken short", json::array({{{"kind", "bulk_short"}, {"endpoint", 2}, {"length", 100}}}),
         {kWrite512, "bulk-out:512"}, "ctrl-out 16\nbulk-out 100\n"},
        {"bulk reply replaced", json::array({{{"kind", "reply"}, {"endpoint", 129}, {"data", "abcd"}}}),
         {"bulk-in:512"}, "bulk-in 2 abcd\n"},
        {"bulk write nobody expects", json::array(), {"bulk-out:64:3000"}, "bulk-out -110\n"},
    };
    std::vector<json> profiles;
    for (const FaultCase& test : cases) profiles.push_back({{"faults", test.faults}});
    StartChips(profiles);
    for (size_t i = 0; i < cases.size(); ++i) {
        std::vector<std::string> argv = {Client(), "1", std::to_string(2 + i)};
        argv.insert(argv.end(), cases[i].operations.begin(), cases[i].operations.end());
        const auto result = Run(argv);
        EXPECT_EQ(result.status, 0) << cases[i].name << ": " << result.err;
        EXPECT_EQ(result.out, "claim 0\n" + cases[i].expected + "release 0\n") << cases[i].name;
    }
}

// libusb cuts a transfer into URBs of 16 KiB and stops at the first that
// does not move its whole length; the bridge fetches the answers of all of
// them in one round trip. A fault inside the transfer must still end it
// where libusb ends it: the client's result and the URBs in the transcript
// are those of URBs asked one by one.
struct MultiUrbCase {
    const char* name;
    json faults;
    std::string operation;
    std::string expected;                  // client output of the transfer
    std::vector<std::pair<int, int>> urbs;  // (length, result) of each URB in the transcript
};

TEST_F(VchipFaultTest, FaultInsideAMultiUrbTransferEndsItWhereLibusbDoes) {
    // Large-memory commands at address 0: address, length, checksum, sequence.
    auto command = [](int request, uint32_t length) {
        return "ctrl-out:" + std::to_string(request) + ":4096:5:00000000" + test_bytes::Le32Hex(length) +
               "0000000000000000";
    };
    const std::string write50000 = command(0x11, 50000);
    const std::string pattern = test_bytes::Hex(test_bytes::Stepped(40000, 7, 1));
    const std::vector<MultiUrbCase> cases = {
        {"whole write", json::array(), "bulk-out:50000", "bulk-out 50000\n",
         {{16384, 16384}, {16384, 16384}, {16384, 16384}, {848, 848}}},
        {"second URB taken short", json::array({{{"kind", "bulk_short"}, {"endpoint", 2}, {"occurrence", 2}, {"length", 100}}}),
         "bulk-out:50000", "bulk-out 16484\n", {{16384, 16384}, {16384, 100}}},
        {"third URB refused", json::array({{{"kind", "bulk_error"}, {"endpoint", 2}, {"occurrence", 3}, {"errno", "EIO"}}}),
         "bulk-out:50000", "bulk-out -5\n", {{16384, 16384}, {16384, 16384}, {16384, -5}}},
        {"second URB never answered", json::array({{{"kind", "bulk_missing"}, {"endpoint", 2}, {"occurrence", 2}}}),
         "bulk-out:50000:1000", "bulk-out -110\n", {{16384, 16384}, {16384, -110}}},
        {"chip leaves after the first URB", json::array({{{"kind", "vanish"}, {"after", 2}}}),
         "bulk-out:50000", "bulk-out -19\n", {{16384, 16384}, {16384, -19}}},
        {"read back whole", json::array(), "bulk-in:40000", "bulk-in 40000 " + pattern + "\n",
         {{16384, 16384}, {16384, 16384}, {7232, 7232}}},
        {"second read URB short", json::array({{{"kind", "bulk_short"}, {"endpoint", 129}, {"occurrence", 2}, {"length", 3}}}),
         "bulk-in:40000", "bulk-in 16387 " + pattern.substr(0, 2 * 16387) + "\n", {{16384, 16384}, {16384, 3}}},
    };
    std::vector<json> profiles;
    for (const MultiUrbCase& test : cases) profiles.push_back({{"faults", test.faults}});
    StartChips(profiles);
    const std::string read40000 = command(0x12, 40000);
    for (size_t i = 0; i < cases.size(); ++i) {
        const bool read = cases[i].operation.starts_with("bulk-in");
        const std::string devnum = std::to_string(2 + i);
        if (read)  // what is read back is written first (the read faults count IN URBs only)
            Run({Client(), "1", devnum, command(0x11, 40000), "bulk-out:40000"});
        ClearTranscript();
        const auto result = Run({Client(), "1", devnum, read ? read40000 : write50000, cases[i].operation});
        EXPECT_EQ(result.status, 0) << cases[i].name << ": " << result.err;
        const std::string release = cases[i].name == std::string("chip leaves after the first URB") ? "release -19\n"
                                                                                                  : "release 0\n";
        EXPECT_EQ(result.out, "claim 0\nctrl-out 16\n" + cases[i].expected + release) << cases[i].name;
        std::vector<std::pair<int, int>> urbs;
        for (const json& entry : Requests())
            if (entry["op"] == "bulk") urbs.emplace_back(entry["length"].get<int>(), entry["result"].get<int>());
        EXPECT_EQ(urbs, cases[i].urbs) << cases[i].name;
    }
}

// Close goes to the daemon without waiting for an answer; still, once the
// program has ended its close is in the transcript file, without a Sync.
TEST_F(VchipFaultTest, TranscriptIsCompleteWhenTheProgramHasEnded) {
    StartChip();
    const auto result = Run({Client(), "1", "2", "ctrl-in:0x20:0:0:4"});
    ASSERT_EQ(result.out, "claim 0\nctrl-in 4 02030000\nrelease 0\n");
    std::ifstream file(TranscriptPath());
    std::string line;
    std::string last;
    while (std::getline(file, line))
        if (!line.empty()) last = line;
    EXPECT_EQ(json::parse(last), json({{"chip", 0}, {"op", "close"}}));
}

TEST_F(VchipFaultTest, FaultAddedToARunningChip) {
    StartChip();
    AddFault(0, {{"kind", "control_error"}, {"request", 0x20}, {"errno", "EPROTO"}});
    const auto result = Run({Client(), "1", "2", "ctrl-in:0x20:0:0:4", "ctrl-in:0x20:0:0:4"});
    EXPECT_EQ(result.out, "claim 0\nctrl-in -71 \nctrl-in 4 02030000\nrelease 0\n");
}

TEST_F(VchipFaultTest, VanishedChipAnswersEnodev) {
    StartChip({{"faults", json::array({{{"kind", "vanish"}, {"after", 2}}})}});
    const auto result = Run({Client(), "1", "2", "ctrl-in:0x20:0:0:4", "ctrl-in:0x20:0:0:4", "ctrl-in:0x20:0:0:4",
                             "bulk-in:512"});
    EXPECT_EQ(result.out, "claim 0\nctrl-in 4 02030000\nctrl-in 4 02030000\nctrl-in -19 \nbulk-in -19 \nrelease -19\n");
    EXPECT_FALSE(std::filesystem::exists(DevfsPath() + "/001/002"));
    EXPECT_EQ(Run({Client(), "list"}).out, "");
    EXPECT_EQ(Run({Client(), "1", "2", "time"}).out, "no device\n");
    EXPECT_EQ(ChipStatus(0)["present"], false);
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[2]["result"], -19);
    EXPECT_EQ(requests[3]["result"], -19);
}

// The client dies while its request is outstanding (it waits, in real time,
// for a control transfer the chip never answers); the daemon releases what
// it held and serves the next client.
TEST_F(VchipFaultTest, ClientKilledMidRequestLeavesDaemonServing) {
    StartChip({{"faults", json::array({{{"kind", "control_stall"}, {"request", 0x20}}})}});
    const std::string script =
        "VCHIP_VIRTUAL_TIME=0 \"$0\" 1 2 ctrl-in:0x20:0:0:4:600000 & pid=$!\n"
        "until grep -q '\"bRequest\":32' \"$VCHIP_TRANSCRIPT\"; do sleep 0.01; done\n"
        "kill -9 $pid; wait $pid; echo \"client ended $?\"\n";
    const auto killed = Run({"/bin/sh", "-c", script, Client()});
    EXPECT_EQ(killed.out, "client ended 137\n") << killed.err;

    // A client that sends half a message and hangs up.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = StateDir() + "/vchip.sock";
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket_path.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::write(fd, "VCPR\1\0\0\0\0", 9), 9);
    ::close(fd);

    const auto next = Run({Client(), "1", "2", "ctrl-in:0x20:0:0:4"});
    EXPECT_EQ(next.out, "claim 0\nctrl-in 4 02030000\nrelease 0\n");
    const auto transcript = Transcript();
    ASSERT_GE(transcript.size(), 4u);
    EXPECT_EQ(transcript[3], json({{"chip", 0}, {"op", "close"}}));  // the dead client's handle
    EXPECT_EQ(ChipStatus(0)["claimed"], false);
}

TEST_F(VchipFaultTest, TranscriptDataCapKeepsTheStartOfEachUrb) {
    SetTranscriptDataCap(4);
    StartChip();
    const auto result = Run({Client(), "1", "2", "ctrl-out:0x11:4096:5:00000000204e00000000000000000000",
                             "bulk-out:20000"});
    EXPECT_EQ(result.out, "claim 0\nctrl-out 16\nbulk-out 20000\nrelease 0\n");
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1]["data"], "01080f16");
    EXPECT_EQ(requests[1]["data_truncated"], true);
    EXPECT_EQ(requests[1]["length"], 16384);
    EXPECT_EQ(requests[2]["result"], 3616);
    EXPECT_EQ(requests[0]["data"].get<std::string>().size(), 32u);  // control data is never cut
}

}  // namespace

namespace {

// Processor time (user and system) the process has used, in clock ticks.
long CpuTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {  // field 3 is the state
        if (index == 14) utime = std::stol(field);
        if (index == 15) stime = std::stol(field);
    }
    return utime + stime;
}

int64_t ThreadCpuNs() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Processor time this test's thread spends busy, below; in clock ticks.
constexpr int64_t kOwnNs = 400'000'000;
long OwnTicks() { return static_cast<long>(kOwnNs / 1'000'000'000.0 * ::sysconf(_SC_CLK_TCK)); }

// Clock ticks process `pid` uses while this thread spends kOwnNs of processor
// time in a busy loop. A process that spins gets about the loop's share
// however loaded the machine is; one that sleeps, next to nothing.
long TicksDuringOwnWork(pid_t pid) {
    const long before = CpuTicks(pid);
    const int64_t own_start = ThreadCpuNs();
    volatile uint64_t work = 0;
    while (ThreadCpuNs() - own_start < kOwnNs) work = work + 1;
    return CpuTicks(pid) - before;
}

// A stalled control transfer with time-out 0 waits for ever, as on usbfs: under
// virtual time the client must sleep, not spin advancing the clock.
TEST_F(VchipFaultTest, ForeverStallSleepsInVirtualTime) {
    StartChip({{"faults", json::array({{{"kind", "control_stall"}, {"request", 0x20}}})}});
    // The client in the background, in the chips' environment (its lines first: they win).
    std::vector<std::string> lines = Environment();
    for (char** entry = environ; *entry != nullptr; ++entry) lines.push_back(*entry);
    std::vector<char*> env;
    for (std::string& line : lines) env.push_back(line.data());
    env.push_back(nullptr);
    std::string program = Client();
    std::string bus = "1", devnum = "2", request = "ctrl-in:0x20:0:0:4:0";
    char* argv[] = {program.data(), bus.data(), devnum.data(), request.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t client = -1;
    ASSERT_EQ(::posix_spawn(&client, argv[0], &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    // Once the chip holds the request, the client has nothing to do but wait.
    const auto waited_from = std::chrono::steady_clock::now();
    const auto holds_request = [&] {
        for (const json& entry : Requests())
            if (entry["op"] == "control" && entry["bRequest"] == 0x20) return true;
        return false;
    };
    bool held = false;
    while (!(held = holds_request()) && std::chrono::steady_clock::now() - waited_from < kHangGuard) ::usleep(10'000);
    const long client_ticks = held ? TicksDuringOwnWork(client) : 0;
    ::kill(client, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(client, &status, 0), client);
    ASSERT_TRUE(held) << "the request never reached the chip";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the client ended by itself: " << status;
    EXPECT_LT(client_ticks * 4, OwnTicks()) << "client " << client_ticks << " ticks, test " << OwnTicks();
}

// Out of descriptors, every accept fails while the pending clients keep the
// listening socket readable: the daemon must pause accepting, not retry at
// once. Its processor time is compared with a busy loop of this test's own
// thread rather than with the clock: a daemon that retries at once gets about
// the loop's share of the processor however loaded the machine is, a pausing
// one next to nothing.
TEST_F(VchipFaultTest, DaemonOutOfDescriptorsPausesAccepting) {
    StartChip();
    std::ifstream pid_file(StateDir() + "/vchip.pid");
    pid_t pid = 0;
    ASSERT_TRUE(pid_file >> pid);
    long open_fds = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++open_fds;
    rlimit saved{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &saved), 0);
    rlimit exhausted = saved;
    exhausted.rlim_cur = static_cast<rlim_t>(open_fds);
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &exhausted, nullptr), 0);

    // More clients than free descriptor numbers below the limit.
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", (StateDir() + "/vchip.sock").c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        held.push_back(fd);
    }
    // The daemon reports the failure once it has met it.
    const std::string log = StateDir() + "/vchip.log";
    const auto waited_from = std::chrono::steady_clock::now();
    for (;;) {
        std::ifstream file(log);
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (text.find("cannot accept a client: Too many open files") != std::string::npos) break;
        ASSERT_LT(std::chrono::steady_clock::now() - waited_from, kHangGuard) << "the daemon never met the limit";
        ::usleep(10'000);
    }

    const long daemon_ticks = TicksDuringOwnWork(pid);
    EXPECT_LT(daemon_ticks * 4, OwnTicks()) << "daemon " << daemon_ticks << " ticks, test " << OwnTicks();

    // A descriptor free again: the waiting clients are served.
    for (const int fd : held) ::close(fd);
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &saved, nullptr), 0);
    const auto next = Run({Client(), "1", "2", "ctrl-in:0x20:0:0:4"});
    EXPECT_EQ(next.out, "claim 0\nctrl-in 4 02030000\nrelease 0\n") << next.err;
}

}  // namespace
