// Flows that cannot end by themselves: one that loops for ever, stopped by
// SIGINT, SIGTERM, SIGHUP or SIGPIPE, one that waits in a child program, ended by a second
// signal, and one that exhausts the memory its Lua state may hold. Each ends
// with a failure status and a message, and its unpack folder removed. (A
// flow that raises an error: EntryResult in e2e_flow_test.)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>

#include "flow_host_fixture.h"

namespace flow_test {
namespace {

// The flow tells the test it runs by a line on its descriptor 3.
constexpr char kStarted[] = "local f = assert(io.open('/dev/fd/3', 'w')) f:write('started\\n') f:close()\n";

class StoppedFlow : public FlowHostTest {
protected:
    // Runs pkgburner and sends it `signal_number` once its flow has started.
    RunResult RunAndSignal(int signal_number) {
        int pipe_ends[2];
        EXPECT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
        child_fd3_ = pipe_ends[1];
        std::string seen;
        while_running_ = [&](pid_t pid) {
            close(pipe_ends[1]);  // the end of file comes when the child is gone
            char buffer[64];
            ssize_t got = 0;
            while (seen.find('\n') == std::string::npos && (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0) {
                seen.append(buffer, static_cast<std::size_t>(got));
            }
            if (seen == "started\n") kill(pid, signal_number);
        };
        RunResult run = RunPkgburner({});
        close(pipe_ends[0]);
        child_fd3_ = -1;
        while_running_ = nullptr;
        EXPECT_EQ(seen, "started\n") << run.err;
        return run;
    }
};

TEST_F(StoppedFlow, EndlessFlowStoppedBySignal) {
    struct Case {
        const char* what;
        std::string loop;
        int signal_number;
        const char* name;
    };
    const Case cases[] = {
        {"plain loop", "while true do end", SIGTERM, "SIGTERM"},
        {"plain loop", "while true do end", SIGINT, "SIGINT"},
        // A closed terminal, and a reader gone (a write then raises SIGPIPE).
        {"plain loop", "while true do end", SIGHUP, "SIGHUP"},
        {"plain loop", "while true do end", SIGPIPE, "SIGPIPE"},
        // The stop is raised again at every step: a pcall cannot hold it.
        {"loop catching errors", "while true do pcall(function() while true do end end) end", SIGTERM, "SIGTERM"},
        {"loop in a coroutine", "local co = coroutine.wrap(function() while true do end end) co()", SIGINT,
         "SIGINT"},
        {"coroutines catching errors", "while true do pcall(coroutine.wrap(function() while true do end end)) end",
         SIGTERM, "SIGTERM"},
    };
    for (const Case& c : cases) {
        PackFlow(kStarted + c.loop);
        const RunResult run = RunAndSignal(c.signal_number);
        EXPECT_EQ(run.status, 128 + c.signal_number) << c.what << ": " << run.err;
        EXPECT_NE(run.err.find(std::string("flow stopped by ") + c.name), std::string::npos) << c.what << run.err;
        EXPECT_NE(run.err.find(std::string("Flow stopped by ") + c.name + "\n"), std::string::npos)
            << c.what << ": " << run.err;
        ASSERT_EQ(run.unpack_dirs.size(), 1u) << c.what;
        EXPECT_FALSE(fs::exists(run.unpack_dirs[0])) << c.what;
    }
}

// A flow waiting in a child program does not come back to Lua: the second
// signal ends pkgburner at once, and its unpack folder goes first.
TEST_F(StoppedFlow, SecondSignalEndsAtOnceWithoutTheFolder) {
    const fs::path fifo = root_ / "never-written";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // os.execute: the child blocks opening the pipe, and system() waits for it.
    PackFlow(std::string(kStarted) + "os.execute(\"exec cat '" + fifo.string() + "'\") return true",
             {{"secret.bin", "password"}});
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    child_fd3_ = pipe_ends[1];
    std::string seen;
    while_running_ = [&](pid_t pid) {
        close(pipe_ends[1]);
        char buffer[64];
        ssize_t got = 0;
        while (seen.find('\n') == std::string::npos && (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0) {
            seen.append(buffer, static_cast<std::size_t>(got));
        }
        if (seen != "started\n") return;
        // Until the child program runs (pkgburner is in its wait then).
        const std::string children = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
        for (std::string list; list.empty();) {
            std::ifstream file(children);
            std::getline(file, list);
            if (!file && list.empty() && !fs::exists(children)) return;
            if (list.empty()) usleep(1000);
        }
        // Two different signals are both delivered, the lower number first.
        kill(pid, SIGHUP);
        kill(pid, SIGTERM);
    };
    const RunResult run = RunPkgburner({});
    // The child program, orphaned, gets its end of file.
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) close(writer);
    close(pipe_ends[0]);
    child_fd3_ = -1;
    while_running_ = nullptr;
    ASSERT_EQ(seen, "started\n") << run.err;
    EXPECT_EQ(run.status, 128 + SIGTERM) << run.err;
    EXPECT_NE(run.err.find("MSG[TLS]Second signal: stopped at once\n"), std::string::npos) << run.err;
    ASSERT_EQ(run.unpack_dirs.size(), 1u);
    EXPECT_FALSE(fs::exists(run.unpack_dirs[0]));
}

TEST_F(StoppedFlow, FlowOutOfMemoryFailsWithAMessage) {
    const std::string grow = "local t = {} while true do t[#t + 1] = string.rep('x', 65536) .. #t end";
    PackFlow(grow);
    const RunResult run = RunPkgburner({}, {{"PKGBURNER_MEMORY_LIMIT", "8M"}});
    EXPECT_EQ(run.status, 207) << run.err;
    EXPECT_NE(run.err.find("not enough memory"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Flow ran out of memory: limit 8388608 bytes (PKGBURNER_MEMORY_LIMIT)\n"),
              std::string::npos)
        << run.err;
    ASSERT_EQ(run.unpack_dirs.size(), 1u);
    EXPECT_FALSE(fs::exists(run.unpack_dirs[0]));

    // The limit is a Lua error like any other: a flow may catch it and go on.
    PackFlow("local ok = pcall(function() " + grow + " end) collectgarbage() return not ok");
    const RunResult caught = RunPkgburner({}, {{"PKGBURNER_MEMORY_LIMIT", "8192K"}});
    EXPECT_EQ(caught.status, 0) << caught.err;
    EXPECT_EQ(caught.err.find("Flow ran out of memory"), std::string::npos) << caught.err;

    // Without a limit the same state may take more than the 8 MiB above.
    PackFlow("local t = {} for i = 1, 256 do t[i] = string.rep('x', 65536) .. i end return true");
    const RunResult unlimited = RunPkgburner({}, {{"PKGBURNER_MEMORY_LIMIT", "0"}});
    EXPECT_EQ(unlimited.status, 0) << unlimited.err;
}

TEST_F(StoppedFlow, BadMemoryLimitIsRefusedBeforeAnything) {
    PackFlow("return true");
    for (const char* value : {"", "8X", "-1", "M", "8 M", "99999999999999999999", "17179869184G"}) {
        const RunResult run = RunPkgburner({}, {{"PKGBURNER_MEMORY_LIMIT", value}});
        EXPECT_EQ(run.status, 1) << value;
        EXPECT_EQ(run.err, std::string("error: Bad PKGBURNER_MEMORY_LIMIT, want bytes or a number with K, M or G: ") +
                               value + "\n\n")
            << value;
        EXPECT_TRUE(run.unpack_dirs.empty()) << value;
    }
}

}  // namespace
}  // namespace flow_test
