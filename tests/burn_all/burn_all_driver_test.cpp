// burn-all as a whole process, against a sysfs tree made by the test and a
// stand-in for pkgburner (fake_pkgburner.sh): starts, parallel burns, logs,
// the table and the summary, exit status, bad ports, stops and locks.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "driver_process.h"
#include "test_files.h"
#include "build_tree.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_files::ReadAll;

using burn_all_test::kHangGuard;

using burn_all_test::Alive;
using burn_all_test::EndsSoon;

using Driver = burn_all_test::DriverProcess;

class BurnAllDriver : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() / ("burn-all-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        for (const char* sub : {"sysfs/bus/usb/devices", "fake", "locks"}) fs::create_directories(dir_ / sub);
        fs::permissions(dir_ / "locks", fs::perms::owner_all);
        fs::copy_file(FAKE_PKGBURNER, dir_ / "pkgburner");
        fs::permissions(dir_ / "pkgburner", fs::perms::owner_all);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A device on `port` in the sysfs tree; boot mode unless other ids are given.
    void Device(const std::string& port, const std::string& vendor = "5a3c", const std::string& product = "c003") {
        const fs::path device = dir_ / "sysfs/bus/usb/devices" / port;
        fs::create_directories(device);
        std::ofstream(device / "idVendor") << vendor << "\n";
        std::ofstream(device / "idProduct") << product << "\n";
    }
    // A device entry made aside and renamed in, as the kernel's entries
    // appear: whole.
    void Arrive(const std::string& port) {
        const fs::path aside = dir_ / "sysfs/bus/usb/devices" / (".new-" + port);
        fs::create_directories(aside);
        std::ofstream(aside / "idVendor") << "5a3c\n";
        std::ofstream(aside / "idProduct") << "c003\n";
        fs::rename(aside, dir_ / "sysfs/bus/usb/devices" / port);
    }
    bool LocksFree() const { return fs::is_empty(dir_ / "locks"); }
    static bool WaitFor(const std::function<bool()>& condition) {
        const auto end = std::chrono::steady_clock::now() + kHangGuard;
        while (!condition() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
        return condition();
    }
    void Behaviour(const std::string& port, const std::string& what) {
        std::ofstream(dir_ / "fake" / ("behaviour-" + port)) << what;
    }
    fs::path Log(const std::string& port) const { return dir_ / "logs" / (port + ".log"); }

    // `terminal`: standard output is that descriptor (a pseudo-terminal).
    Driver Start(std::vector<std::string> args, const std::vector<std::string>& env = {}, const std::string& name = "a",
                 int terminal = -1) {
        args.insert(args.begin(), {BURN_ALL_BINARY, "--pkgburner", (dir_ / "pkgburner").string(), "--logs",
                                   (dir_ / "logs").string()});
        std::vector<std::string> environment = {"UPDATE_SYSFS_ROOT=" + (dir_ / "sysfs").string(),
                                                "BURN_ALL_LOCK_DIR=" + (dir_ / "locks").string(),
                                                "FAKE_DIR=" + (dir_ / "fake").string(), "PATH=/usr/bin:/bin"};
        environment.insert(environment.end(), env.begin(), env.end());
        Driver d;
        d.out = dir_ / (name + ".out");
        d.err = dir_ / (name + ".err");
        std::vector<char*> argv;
        for (std::string& word : args) argv.push_back(word.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& line : environment) envp.push_back(line.data());
        envp.push_back(nullptr);
        const std::string out = d.out.string();
        const std::string err = d.err.string();
        d.pid = ::fork();
        if (d.pid == 0) {
            ::dup2(::open("/dev/null", O_RDONLY), 0);
            ::dup2(terminal >= 0 ? terminal : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
            ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        return d;
    }

    Driver Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        Driver d = Start(args, env);
        EXPECT_TRUE(d.Wait()) << "burn-all did not end";
        return d;
    }

    // Waits until the file a fake burn writes holds its line; the pid in it.
    static pid_t PidFrom(const fs::path& file) {
        const auto end = std::chrono::steady_clock::now() + kHangGuard;
        std::string text;
        while ((text = ReadAll(file)).find('\n') == std::string::npos && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(10ms);
        return static_cast<pid_t>(std::stol("0" + text));
    }
    // Waits until the fake burn on `port` has started; its pid.
    pid_t WaitStarted(const std::string& port) { return PidFrom(dir_ / "fake/started" / port); }
    pid_t ChildOf(const std::string& port) { return PidFrom(dir_ / "fake" / ("child-" + port)); }

    fs::path dir_;
};

// The summary row of a port: "PORT RESULT STEP TIME PEAK-RSS LOG".
std::regex SummaryRow(const std::string& port, const std::string& result, const std::string& step) {
    return std::regex("\n" + port + " +" + result + " +" + step + " +[0-9.]+ s +[0-9.]+ MiB +[^\n]*/" + port +
                      "\\.log\n");
}

TEST_F(BurnAllDriver, BurnsEveryBootModePortAtOnce) {
    for (const char* port : {"1-1", "1-2", "2-1.3", "2-1.4"}) Device(port);
    Device("1-5", "1d6b", "0002");  // not a board in boot mode
    const Driver d = Run({"--boards", "4", "--", "--images", "/images"}, {"FAKE_BARRIER=4"});
    EXPECT_EQ(d.status, 0) << d.Out() << d.Err();
    const std::string out = d.Out();
    EXPECT_NE(out.find("burn-all: 4 board(s): 4 ok, 0 failed\n"), std::string::npos) << out;
    for (const char* port : {"1-1", "1-2", "2-1.3", "2-1.4"}) {
        EXPECT_TRUE(std::regex_search(out, SummaryRow(port, "ok", "-"))) << port << "\n" << out;
        // Each log holds its own burn, started with the flow's arguments and its port only.
        const std::string log = ReadAll(Log(port));
        EXPECT_NE(log.find(std::string("fake burn of port ") + port + ", arguments: --images /images\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("fake burn of port", log.find("fake burn of port") + 1), std::string::npos) << log;
        EXPECT_NE(log.find(std::string("=== burn-all: port ") + port + ": ok, exit status 0"), std::string::npos);
        EXPECT_NE(log.find("Burn done: 1 partition(s)"), std::string::npos);
        // Plain output: one row per change, the last one done.
        EXPECT_TRUE(std::regex_search(out, std::regex("\n" + std::string(port) + " +TPL +verify boot +3/3 +ok\n")))
            << out;
    }
    EXPECT_FALSE(fs::exists(Log("1-5")));
    EXPECT_EQ(out.rfind("PORT         STAGE STEP", 0), 0u) << "the header comes first:\n" << out;
    EXPECT_EQ(out.find("\033["), std::string::npos) << "no terminal codes when not on a terminal";
    // The fake burns waited for each other: they ran at once, not one by one.
    EXPECT_EQ(d.Err(), "");
}

TEST_F(BurnAllDriver, OneFailureStopsNoOtherBurn) {
    for (const char* port : {"1-1", "1-2", "1-3", "1-4"}) Device(port);
    Behaviour("1-3", "fail");
    Behaviour("1-4", "crash");
    const Driver d = Run({"--boards", "4"}, {"FAKE_BARRIER=4"});
    EXPECT_EQ(d.status, 1) << d.Out();
    const std::string out = d.Out();
    EXPECT_NE(out.find("burn-all: 4 board(s): 2 ok, 2 failed\n"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(out, SummaryRow("1-1", "ok", "-"))) << out;
    EXPECT_TRUE(std::regex_search(out, SummaryRow("1-2", "ok", "-"))) << out;
    EXPECT_TRUE(std::regex_search(out, SummaryRow("1-3", "FAILED", "partition boot"))) << out;
    // The reason is the first error line of what the failed step printed.
    EXPECT_NE(out.find("failed: 1-3 at step partition boot: ERR:write data to media failed (update partition "
                       "exited with status 12; pkgburner exit status 207)\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\n1-3 +TPL +partition boot +1/3 +FAILED  ERR:write data to media "
                                                  "failed\n")))
        << out;
    // Killed after step 1 was done: the step reported is the last one started.
    EXPECT_NE(out.find("failed: 1-4 at step identify: pkgburner ended by signal 11\n"), std::string::npos) << out;
    EXPECT_NE(ReadAll(Log("1-3")).find("=== burn-all: port 1-3: FAILED, exit status 207"), std::string::npos);
}

// Ports named on the command line: a malformed port, a port asked for twice
// and a port that never shows a board fail alone; a board that comes later
// (once the driver is burning another) is waited for.
TEST_F(BurnAllDriver, NamedPortsAndBadOnes) {
    Device("1-1");
    Device("1-7", "1d6b", "0002");
    const Driver d =
        Run({"--port", "1-1", "--port", "1-1", "--port", "1-x;rm", "--port", "1-7", "--wait", "0"});
    const std::string out = d.Out();
    EXPECT_EQ(d.status, 1) << out;
    EXPECT_NE(out.find("burn-all: 4 board(s): 1 ok, 3 failed\n"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(out, SummaryRow("1-1", "ok", "-"))) << out;
    EXPECT_NE(out.find("failed: 1-1: port 1-1 is asked for twice: one burn per port at a time\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("failed: 1-x;rm: malformed port '1-x;rm': want BUS-PORT[.PORT]..."), std::string::npos) << out;
    EXPECT_NE(out.find("failed: 1-7: no boot-mode device appeared on this port within 0 s\n"), std::string::npos)
        << out;
    EXPECT_FALSE(fs::exists(dir_ / "fake/started/1-7"));

    fs::remove_all(dir_ / "fake/started");
    Driver later = Start({"--port", "1-1", "--port", "1-2", "--wait", "600"}, {}, "later");
    WaitStarted("1-1");
    Device("1-2");
    ASSERT_TRUE(later.Wait());
    EXPECT_EQ(later.status, 0) << later.Out();
    EXPECT_NE(later.Out().find("burn-all: 2 board(s): 2 ok, 0 failed\n"), std::string::npos) << later.Out();
    EXPECT_TRUE(std::regex_search(later.Out(), SummaryRow("1-2", "ok", "-"))) << later.Out();
    // Two logs (the records file lies beside them).
    EXPECT_EQ(std::count_if(fs::directory_iterator(dir_ / "logs"), fs::directory_iterator(),
                            [](const fs::directory_entry& entry) { return entry.path().extension() == ".log"; }),
              2);
}

TEST_F(BurnAllDriver, BoardsThatComeLaterArePickedUp) {
    Device("1-1");
    Driver d = Start({"--boards", "3", "--wait", "600"});
    WaitStarted("1-1");
    Device("1-2");
    WaitStarted("1-2");
    Device("3-1.1.2");
    ASSERT_TRUE(d.Wait());
    EXPECT_EQ(d.status, 0) << d.Out();
    EXPECT_NE(d.Out().find("burn-all: 3 board(s): 3 ok, 0 failed\n"), std::string::npos) << d.Out();
}

TEST_F(BurnAllDriver, WaitingEndsAndSaysWhatWasMissing) {
    Driver none = Run({"--wait", "0"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.Out().find("burn-all: 0 board(s): 0 ok, 0 failed\nfailed: no board appeared within 0 s\n"),
              std::string::npos)
        << none.Out();
    Device("1-1");
    Driver short_of = Run({"--boards", "2", "--wait", "1"});
    EXPECT_EQ(short_of.status, 1);
    EXPECT_NE(short_of.Out().find("failed: only 1 of 2 board(s) appeared within 1 s\n"), std::string::npos)
        << short_of.Out();
}

// A signal stops every burn with everything it started, and the summary
// still comes.
TEST_F(BurnAllDriver, SignalStopsEveryBurn) {
    Device("1-1");
    Device("1-2");
    Behaviour("1-1", "hang");
    Behaviour("1-2", "hang");
    Driver d = Start({"--wait", "30"});
    const pid_t burns[] = {WaitStarted("1-1"), WaitStarted("1-2"), ChildOf("1-1"), ChildOf("1-2")};
    for (pid_t pid : burns) ASSERT_GT(pid, 0);
    ::kill(d.pid, SIGTERM);
    ASSERT_TRUE(d.Wait());
    EXPECT_EQ(d.status, 128 + SIGTERM);
    for (pid_t pid : burns) EXPECT_TRUE(EndsSoon(pid)) << pid;
    const std::string out = d.Out();
    EXPECT_NE(out.find("burn-all: 2 board(s): 0 ok, 2 failed\n"), std::string::npos) << out;
    EXPECT_NE(out.find("failed: 1-1 at step partition boot: stopped by signal Terminated\n"), std::string::npos) << out;
}

TEST_F(BurnAllDriver, BurnTimeOut) {
    Device("1-1");
    Behaviour("1-1", "hang");
    // Long enough for the stand-in to reach its step on a loaded machine.
    const Driver d = Run({"--timeout", "5", "--wait", "0"});
    EXPECT_EQ(d.status, 1);
    EXPECT_NE(d.Out().find("failed: 1-1 at step partition boot: stopped: the burn took longer than 5 s\n"),
              std::string::npos)
        << d.Out();
    EXPECT_TRUE(EndsSoon(ChildOf("1-1")));
}

// A second driver asked for a port that is burning refuses that board.
TEST_F(BurnAllDriver, SecondDriverOnTheSamePortIsRefused) {
    Device("1-1");
    Behaviour("1-1", "hang");
    Driver first = Start({"--port", "1-1"}, {}, "first");
    WaitStarted("1-1");
    const Driver second = [&] {
        Driver d = Start({"--port", "1-1"}, {}, "second");
        EXPECT_TRUE(d.Wait());
        return d;
    }();
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.Out().find("failed: 1-1: another burn is running on port 1-1 (lock "), std::string::npos)
        << second.Out();
    ::kill(first.pid, SIGINT);
    ASSERT_TRUE(first.Wait());
    EXPECT_EQ(first.status, 128 + SIGINT);
    // The lock went with the burn: the port can be burned again.
    Behaviour("1-1", "ok");
    fs::remove_all(dir_ / "fake/started");
    const Driver again = Run({"--port", "1-1"});
    EXPECT_EQ(again.status, 0) << again.Out();
    // The log keeps both burns.
    const std::string log = ReadAll(Log("1-1"));
    EXPECT_NE(log.find("=== burn-all: port 1-1: FAILED, exit status 143"), std::string::npos) << log;
    EXPECT_NE(log.find("=== burn-all: port 1-1: ok, exit status 0"), std::string::npos) << log;
    // Its lock file went with the burn.
    EXPECT_TRUE(fs::is_empty(dir_ / "locks"));
}

// A lock file left by a driver that was killed is taken over, and removed
// when the burn ends.
TEST_F(BurnAllDriver, LockFilesGoWhenTheBurnEnds) {
    Device("1-1");
    Device("1-2");
    Behaviour("1-1", "hang");
    Driver killed = Start({"--port", "1-1"}, {}, "killed");
    const pid_t burn = WaitStarted("1-1");
    const pid_t child = ChildOf("1-1");
    ASSERT_FALSE(fs::is_empty(dir_ / "locks"));
    ::kill(killed.pid, SIGKILL);
    ASSERT_TRUE(killed.Wait());
    ::kill(-burn, SIGKILL);
    ASSERT_TRUE(EndsSoon(burn) && EndsSoon(child));
    ASSERT_FALSE(fs::is_empty(dir_ / "locks"));
    Behaviour("1-1", "ok");
    fs::remove_all(dir_ / "fake/started");
    const Driver d = Run({"--boards", "2", "--wait", "5"}, {"FAKE_BARRIER=2"});
    EXPECT_EQ(d.status, 0) << d.Out();
    EXPECT_TRUE(fs::is_empty(dir_ / "locks"));
}

// On a terminal the table is drawn in place: the cursor goes back up over the
// header and the two rows before each new drawing.
TEST_F(BurnAllDriver, RedrawsTheTableOnATerminal) {
    Device("1-1");
    Device("1-2");
    Behaviour("1-2", "fail");
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    Driver d = Start({"--boards", "2"}, {"FAKE_BARRIER=2"}, "tty", slave);
    ::close(slave);
    std::string screen;
    char buffer[4096];
    for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) screen.append(buffer, static_cast<size_t>(n));
    ::close(master);
    ASSERT_TRUE(d.Wait());
    EXPECT_EQ(d.status, 1);
    EXPECT_NE(screen.find("\033[3F\033[KPORT "), std::string::npos) << screen;
    // Results in colour: running yellow, ok green, FAILED red with its reason.
    // (The terminal ends lines in CR LF.)
    EXPECT_NE(screen.find("\033[K1-2          TPL   partition boot               1/3      \033[31mFAILED  "
                          "ERR:write data to media failed\033[0m\r\n"),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("\033[32mok\033[0m\r\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("\033[33mrunning\033[0m\r\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("burn-all: 2 board(s): 1 ok, 1 failed"), std::string::npos) << screen;
}

// Reads what burn-all writes on a terminal until it ends, or until `until`
// has been seen; gives up when nothing comes for 20 s (a hang, not a pace).
std::string Screen(int master, const std::string& until = "") {
    std::string screen;
    char buffer[4096];
    pollfd fd{master, POLLIN, 0};
    while (::poll(&fd, 1, 20000) > 0) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        screen.append(buffer, static_cast<size_t>(n));
        if (!until.empty() && screen.find(until) != std::string::npos) break;
    }
    return screen;
}

// Before any board has come, the terminal says what burn-all waits for and
// how long it still looks; NO_COLOR keeps the colours off.
TEST_F(BurnAllDriver, TerminalShowsWhatItWaitsFor) {
    const struct {
        std::vector<std::string> args;
        std::string waiting;
    } cases[] = {
        {{"--boards", "3", "--wait", "300"},
         "waiting for boards in USB boot mode \\(5a3c:c003\\) on any port, 0 of 3 found: [0-9]+ s left\r\n"},
        {{"--port", "1-4", "--port", "2-1.1", "--wait", "300"},
         "waiting for boards in USB boot mode on port\\(s\\) 1-4 2-1\\.1: [0-9]+ s left\r\n"},
    };
    for (const auto& c : cases) {
        int master = -1;
        int slave = -1;
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        Driver d = Start(c.args, {}, "tty", slave);
        ::close(slave);
        const std::string screen = Screen(master, " s left\r\n");
        ::kill(d.pid, SIGINT);
        Screen(master);
        ::close(master);
        ASSERT_TRUE(d.Wait());
        EXPECT_EQ(d.status, 128 + SIGINT);
        EXPECT_TRUE(std::regex_search(screen, std::regex("\033\\[K" + c.waiting))) << screen;
    }

    Device("1-1");
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    Driver d = Start({"--boards", "1"}, {"NO_COLOR=1"}, "tty", slave);
    ::close(slave);
    const std::string screen = Screen(master);
    ::close(master);
    ASSERT_TRUE(d.Wait());
    EXPECT_EQ(d.status, 0);
    EXPECT_NE(screen.find("verify boot                  3/3      ok\r\n"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("\033[3"), std::string::npos) << "no colour with NO_COLOR";
}

// Each stop signal ends a station's shift: the running burn (and what it
// started) stopped and counted interrupted, the summary printed, 128+N.
TEST_F(BurnAllDriver, StationEndsOnEachStopSignal) {
    Device("1-1");
    Behaviour("1-1", "hang");
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(::strsignal(sig));
        fs::remove_all(dir_ / "fake/started");
        Driver d = Start({"--station"}, {}, "station-" + std::to_string(sig));
        const pid_t burn = WaitStarted("1-1");
        const pid_t child = ChildOf("1-1");
        ASSERT_GT(burn, 0);
        ::kill(d.pid, sig);
        ASSERT_TRUE(d.Wait());
        EXPECT_EQ(d.status, 128 + sig) << d.Err();
        EXPECT_TRUE(EndsSoon(burn) && EndsSoon(child));
        const std::string out = d.Out();
        EXPECT_NE(out.find("burn-all: station: 1 burn(s) on 1 port(s): 0 ok, 0 failed, 1 interrupted\n"),
                  std::string::npos)
            << out;
        EXPECT_TRUE(std::regex_search(out, std::regex("\n1-1 +0 +0 +1\n"))) << out;
        fs::remove(dir_ / "fake/child-1-1");
    }
}

// A station burns what appears on its ports as it appears, each board once
// while it stays: a board that fails stays failed, and --boards ends the
// shift after that many burns.
TEST_F(BurnAllDriver, StationBurnsBoardsAsTheyAppear) {
    Behaviour("1-2", "fail");
    Driver d = Start({"--station", "--boards", "2"});
    for (const std::string port : {"1-1", "1-2"}) {
        Arrive(port);
        ASSERT_GT(WaitStarted(port), 0);
    }
    ASSERT_TRUE(d.Wait());
    EXPECT_EQ(d.status, 1) << d.Err();
    const std::string out = d.Out();
    EXPECT_NE(out.find("burn-all: station: 2 burn(s) on 2 port(s): 1 ok, 1 failed, 0 interrupted\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("failed: 1-2: 1 burn(s), the last at step partition boot: ERR:write data to media failed"),
              std::string::npos)
        << out;
    // One log per burn, named by time, port and the chip id the burn reported.
    std::vector<std::string> logs;
    for (const auto& entry : fs::directory_iterator(dir_ / "logs"))
        if (entry.path().extension() == ".log") logs.push_back(entry.path().filename().string());
    std::sort(logs.begin(), logs.end(), [](const std::string& a, const std::string& b) { return a.substr(19) < b.substr(19); });
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_TRUE(std::regex_match(logs[0], std::regex("[0-9]{8}T[0-9]{6}\\.[0-9]{3}Z_1-1_c0ffee11\\.log"))) << logs[0];
    EXPECT_TRUE(std::regex_match(logs[1], std::regex("[0-9]{8}T[0-9]{6}\\.[0-9]{3}Z_1-2_c0ffee12\\.log"))) << logs[1];
}

// A board back on a port that burned a chip ok is asked for its chip id. When
// it is no longer a boot-mode device by the time the read fails (pulled, or
// reset into its firmware, with no event yet), it is not taken for a new
// board that cannot tell its id: nothing is burned again.
TEST_F(BurnAllDriver, StationHoldsABoardThatLeftWhileAskedForItsId) {
    const fs::path device = dir_ / "sysfs/bus/usb/devices/1-1";
    const fs::path asked = dir_ / "fake/asked";
    std::ofstream(dir_ / "update") << "#!/bin/sh\n[ \"$1\" = chipid ] || exit 1\necho 0000 >'"
                                   << (device / "idProduct").string() << "'\ntouch '" << asked.string()
                                   << "'\nexit 1\n";
    fs::permissions(dir_ / "update", fs::perms::owner_all);
    Device("1-1");
    Driver d = Start({"--station"});
    ASSERT_GT(WaitStarted("1-1"), 0);
    ASSERT_TRUE(WaitFor([&] { return LocksFree(); }));
    // The same board out and back in boot mode: asked for its id.
    fs::remove_all(device);
    Arrive("1-1");
    ASSERT_TRUE(WaitFor([&] { return fs::exists(asked); }));
    // The port's lock goes once the answer is taken (a burn would keep it).
    ASSERT_TRUE(WaitFor([&] { return LocksFree(); }));
    ::kill(d.pid, SIGTERM);
    ASSERT_TRUE(d.Wait());
    const std::string out = d.Out();
    EXPECT_NE(out.find("burn-all: station: 1 burn(s) on 1 port(s): 1 ok, 0 failed, 0 interrupted\n"),
              std::string::npos)
        << out;
}

// A chip id read that fails on the link (an I/O error, not a chip that
// cannot tell its id) is asked again: the board just burned, back in the
// boot ROM after its reset, is the same chip and is not burned again.
TEST_F(BurnAllDriver, StationAsksAgainWhenAChipIdReadFailsOnTheLink) {
    const std::string chip = "50ac00000000000000000007";
    std::ofstream(dir_ / "fake/chip-1-1") << chip << "\n";
    const fs::path reads = dir_ / "fake/reads";
    std::ofstream(dir_ / "update") << "#!/bin/sh\n[ \"$1\" = chipid ] || exit 1\necho x >>'" << reads.string()
                                   << "'\nif [ $(wc -l <'" << reads.string() << "') = 1 ]; then\n"
                                   << "  echo '[update]ERR(L300):control transfer failed: Input/output error'\n"
                                   << "  exit 1\nfi\necho 'ChipID is:0x" << chip << "'\n";
    fs::permissions(dir_ / "update", fs::perms::owner_all);
    const auto read_count = [&] {
        std::ifstream in(reads);
        return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
    };
    Device("1-1");
    Driver d = Start({"--station"});
    const pid_t burn = WaitStarted("1-1");
    ASSERT_GT(burn, 0);
    ASSERT_TRUE(WaitFor([&] { return LocksFree(); }));
    // Reset: out and back in boot mode.
    fs::remove_all(dir_ / "sysfs/bus/usb/devices/1-1");
    Arrive("1-1");
    const auto burned_again = [&] { return WaitStarted("1-1") != burn; };
    ASSERT_TRUE(WaitFor([&] { return read_count() >= 2 || burned_again(); }));
    EXPECT_FALSE(burned_again());
    ASSERT_TRUE(WaitFor([&] { return LocksFree(); }));
    ::kill(d.pid, SIGTERM);
    ASSERT_TRUE(d.Wait());
    EXPECT_EQ(read_count(), 2);
    const std::string out = d.Out();
    EXPECT_NE(out.find("burn-all: station: 1 burn(s) on 1 port(s): 1 ok, 0 failed, 0 interrupted\n"),
              std::string::npos)
        << out;
}

// A board that went while it burned (its burn's own re-enumerations, or
// pulled): at the burn's end the board on the port is asked for its chip id.
// The same chip, or one that cannot tell now, is held as its burn ended;
// another chip, put in place of the pulled board while the burn still ran,
// is burned.
TEST_F(BurnAllDriver, StationAsksWhoIsThereWhenItsBoardWentDuringTheBurn) {
    const struct {
        const char* what;
        const char* answer;  // update chipid's output
        bool burned;
        const char* summary;
    } cases[] = {
        {"the same chip", "ChipID is:0x50ac00000000000000000007", false, "1 burn(s) on 1 port(s): 0 ok, 1 failed"},
        {"a chip that cannot tell now", "[update]ERR(L875):romStage not bl1/bl2, cannot support chipid", false,
         "1 burn(s) on 1 port(s): 0 ok, 1 failed"},
        {"another chip", "ChipID is:0x50ac00000000000000000008", true, "2 burn(s) on 1 port(s): 1 ok, 1 failed"},
    };
    const fs::path asked = dir_ / "fake/asked";
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_ / "fake");
        fs::create_directories(dir_ / "fake");
        std::ofstream(dir_ / "fake/chip-1-1") << "50ac00000000000000000007\n";
        Behaviour("1-1", "gate");
        std::ofstream(dir_ / "update") << "#!/bin/sh\n[ \"$1\" = chipid ] || exit 1\ntouch '" << asked.string()
                                       << "'\necho '" << c.answer << "'\n";
        fs::permissions(dir_ / "update", fs::perms::owner_all);
        Device("1-1");
        Driver d = Start({"--station"}, {}, "run-" + std::to_string(++run));
        const pid_t burn = WaitStarted("1-1");
        ASSERT_GT(burn, 0);
        ASSERT_TRUE(WaitFor([&] { return fs::exists(dir_ / "fake/gate-1-1"); }));
        // Out and in again while the burn runs; it fails after that.
        fs::remove_all(dir_ / "sysfs/bus/usb/devices/1-1");
        if (c.burned) {
            std::ofstream(dir_ / "fake/chip-1-1") << "50ac00000000000000000008\n";
            Behaviour("1-1", "ok");
        }
        Arrive("1-1");
        std::ofstream(dir_ / "fake/go-1-1").flush();
        const auto burned_again = [&] { return WaitStarted("1-1") != burn; };
        ASSERT_TRUE(WaitFor([&] { return (fs::exists(asked) || burned_again()) && LocksFree(); }));
        if (c.burned) {
            ASSERT_TRUE(WaitFor([&] { return burned_again() && LocksFree(); }));
        }
        EXPECT_EQ(burned_again(), c.burned);
        ::kill(d.pid, SIGTERM);
        ASSERT_TRUE(d.Wait());
        const std::string out = d.Out();
        EXPECT_NE(out.find(std::string("burn-all: station: ") + c.summary + ", 0 interrupted\n"), std::string::npos)
            << out;
        fs::remove_all(dir_ / "sysfs/bus/usb/devices/1-1");
    }
}

TEST_F(BurnAllDriver, RefusesABadCommandLine) {
    const Driver usage = Run({"--boards", "x"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_NE(usage.Err().find("burn-all: --boards wants a count from 1 to 1000\nusage: burn-all"), std::string::npos);
    const Driver station_wait = Run({"--station", "--wait", "5"});
    EXPECT_EQ(station_wait.status, 2);
    EXPECT_NE(station_wait.Err().find("burn-all: --wait has no meaning with --station"), std::string::npos)
        << station_wait.Err();
    const Driver missing = Run({"--pkgburner", (dir_ / "nothing").string()});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.Err().find("not an executable file"), std::string::npos);
}

}  // namespace
