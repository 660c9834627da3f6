/*
 * Hosts virtual chips for a test and runs programs against them. StartChips launches the vchip
 * daemon, or reloads the one a suite shares, and Run then passes that daemon's environment lines
 * to the program under test. Execute does the forking for both and returns output and exit status.
 * Status, faults, reloads and stops go to the daemon's socket through AskDaemon, while the
 * transcript is read from a file in the state folder. State holds one test's folder, started flag
 * and transcript offset; g_suite_daemon outlives single tests and ends with the suite, on
 * StopChips or when the data cap changes.
 */
#include "vchip_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/daemon_client.h"
#include "daemon/state_paths.h"
#include "test_capture.h"

extern char** environ;

namespace vchip_test {

namespace {

// A program that has not finished after this long is killed and the test
// fails: a guard against a hung device conversation, not a timing check.
constexpr int kDefaultRunGuardMs = 120000;
// poll returns at least this often, so the deadline is noticed within about 100 ms even when the
// program prints nothing.
constexpr int kGuardPollMs = 100;
// How long StopChips waits for the daemon to let go of its folder.
constexpr int kStopPolls = 2000;
// 2000 rounds of 5 ms give the daemon about 10 seconds before it is killed.
constexpr int kStopPollMs = 5;

// mkdtemp writes the chosen name over the X's, hence the writable, null-terminated copy. An empty
// result means failure; StartChips checks for it before using the folder.
std::string MakeTempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vchip-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) return {};
    return buffer.data();
}

// Runs argv with the given extra environment, capturing its output.
RunResult Execute(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                  const std::string& cwd, int guard_ms = kDefaultRunGuardMs) {
    // Until a child has been forked and waited for, the status stays -1, which no real exit status
    // can equal; callers see it for an empty argv, a failed pipe or a failed fork.
    RunResult result;
    if (argv.empty()) return result;
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec drops the original descriptors at execve. The dup2 copies on stdout and stderr
    // do not carry the flag, so the program keeps just those.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return result;

    // Inherited variables named in extra_env are dropped before the extras are appended, so the
    // program does not find two values for one name: with "A=2" in extra_env, an inherited "A=1"
    // is left out.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string line = *entry;
        const std::string name = line.substr(0, line.find('='));
        bool replaced = false;
        for (const std::string& extra : extra_env) replaced = replaced || extra.substr(0, extra.find('=')) == name;
        if (!replaced) environment.push_back(line);
    }
    environment.insert(environment.end(), extra_env.begin(), extra_env.end());
    // These pointers refer into the strings of `environment`, which must not grow or change from
    // here until execve.
    std::vector<char*> env_pointers;
    for (std::string& line : environment) env_pointers.push_back(line.data());
    env_pointers.push_back(nullptr);
    std::vector<std::string> arguments = argv;
    std::vector<char*> arg_pointers;
    for (std::string& word : arguments) arg_pointers.push_back(word.data());
    arg_pointers.push_back(nullptr);

    // The argument and environment arrays are complete before the fork, so the child has nothing
    // left to allocate and makes plain system calls up to execve.
    const pid_t child = ::fork();
    if (child == 0) {
        // A group of its own, so the guard also ends the programs it started.
        ::setpgid(0, 0);
        const int null_fd = ::open("/dev/null", O_RDONLY);
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        // 126 and 127 follow the shell's convention for a command that could not be run or was not
        // found. _exit skips the parent's exit handlers and buffered output, which the child has
        // inherited.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execve(arg_pointers[0], arg_pointers.data(), env_pointers.data());
        const char message[] = "vchip fixture: exec failed\n";
        if (::write(STDERR_FILENO, message, sizeof(message) - 1) < 0) {
        }
        ::_exit(127);
    }
    if (child > 0) ::setpgid(child, child);  // whichever of the two runs first
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (child < 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return result;
    }
    // Both pipes are drained in one loop: reading one to its end first could block a program that
    // has filled the other.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_pipes = 2;
    // Real time: a program that keeps printing while it hangs is stopped too.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(guard_ms);
    bool killed = false;
    char buffer[65536];
    // The loop ends when both pipes reach end of file, not when the child exits, so a descendant
    // still holding stdout or stderr keeps it going until the guard fires.
    while (open_pipes > 0) {
        const int ready = ::poll(fds, 2, kGuardPollMs);
        // Checked ahead of the `continue` lines below, so neither a silent program nor an
        // interrupted poll can skip it. After the kill the loop goes on, collecting output that is
        // still in the pipes.
        if (!killed && std::chrono::steady_clock::now() >= deadline) {
            ::kill(-child, SIGKILL);
            killed = true;
        }
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN: a closed pipe may report POLLHUP alone,
            // and the read of 0 bytes is what marks its end.
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof(buffer));
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll ignores entries with a negative descriptor, so the other pipe can carry on
                // alone.
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    // A program ended by SIGKILL (9) gives 128 + 9 = 137, the number a shell would show.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (killed) ADD_FAILURE() << argv[0] << " ran longer than the fixture's guard and was killed";
    test_capture::Output(argv[0], result.out, result.err);
    return result;
}

}  // namespace

std::string UpdateBinary() { return VCHIP_TEST_UPDATE_BINARY; }
std::string PkgburnerBinary() { return VCHIP_TEST_PKGBURNER_BINARY; }
std::string FlowpackBinary() { return VCHIP_TEST_FLOWPACK_BINARY; }
std::string VchipBinary() { return VCHIP_TEST_VCHIP_BINARY; }

// The daemon a SharedVchipFixture suite shares (at most one at a time).
struct SuiteDaemon {
    std::string dir;  // removed when the daemon ends
    std::string state_dir;
    // The cap is a start option of the daemon, so StartChips compares it with the test's own and
    // replaces the daemon when they differ.
    std::optional<uint32_t> data_cap;
    std::vector<std::string> environment;
};
// Null while no shared daemon exists; StartChips takes a non-null pointer as one to reload.
std::unique_ptr<SuiteDaemon> g_suite_daemon;

void StopDaemonIn(const std::string& state_dir, bool& stopped);

// Does nothing without a shared daemon, so StopChips followed by the end of the suite is fine. The
// folder is removed after the daemon has stopped using it.
void EndSuiteDaemon() {
    if (!g_suite_daemon) return;
    bool stopped = true;
    StopDaemonIn(g_suite_daemon->state_dir, stopped);
    if (!stopped) ADD_FAILURE() << "the shared vchip daemon did not stop";
    std::error_code ignored;
    std::filesystem::remove_all(g_suite_daemon->dir, ignored);
    g_suite_daemon.reset();
}

// Asks the daemon to stop and waits until it has let go of its folder;
// `stopped` is false when it had to be killed.
void StopDaemonIn(const std::string& state_dir, bool& stopped) {
    stopped = true;
    const vchip::StatePaths paths{state_dir};
    vchip::AskDaemon(paths.Socket(), vchip::wire::MessageType::Stop);
    // Opened without O_CREAT, so that looking for the lock does not bring the file back.
    const int lock = ::open(paths.Lock().c_str(), O_RDWR | O_CLOEXEC);
    if (lock < 0) return;  // already gone: the lock file goes last
    for (int round = 0; round < kStopPolls; ++round) {
        // The lock is granted once no other holder is left, which is the sign that the daemon has
        // let go.
        if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
            ::close(lock);
            return;
        }
        ::poll(nullptr, 0, kStopPollMs);
    }
    ::close(lock);
    // It would not stop: it is ours, so end it rather than leave it running.
    std::ifstream pid_file(paths.Pid());
    // An unreadable pid file leaves no positive number here. The check matters because kill with 0
    // or a negative pid would signal a process group, possibly the test's own.
    pid_t pid = 0;
    if (pid_file >> pid && pid > 0) ::kill(pid, SIGKILL);
    stopped = false;
}

struct VchipFixture::State {
    std::string dir;
    // With a shared daemon this names the suite's folder, while `dir` remains the test's own.
    std::string state_dir;
    bool shared = false;
    bool started = false;
    std::optional<uint32_t> data_cap;
    std::vector<std::string> environment;
    // Byte position where this test's entries begin; the file itself is not truncated.
    std::streamoff transcript_offset = 0;
    int run_guard_ms = kDefaultRunGuardMs;

    void Sync() const {
        if (started) vchip::AskDaemon(vchip::StatePaths{state_dir}.Socket(), vchip::wire::MessageType::Sync);
    }

    // Stops the daemon (a shared one stays for the next test); true when it
    // has let go of its folder.
    bool Stop() {
        // Clearing `started` first makes a second call harmless: the destructor calls this again
        // after TearDown.
        if (!started) return true;
        started = false;
        if (shared) return true;
        bool stopped = true;
        StopDaemonIn(state_dir, stopped);
        return stopped;
    }

    // Also covers a test whose TearDown did not stop the daemon. Stopping comes before removal
    // because the state folder of an unshared daemon lies inside `dir`.
    ~State() {
        Stop();
        if (!dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    }
};

VchipFixture::VchipFixture() : state_(std::make_shared<State>()) {
    state_->dir = MakeTempDir();
    state_->state_dir = state_->dir + "/vchip";
}

VchipFixture::~VchipFixture() = default;

void VchipFixture::TearDown() {
    if (!state_->Stop()) ADD_FAILURE() << "the vchip daemon did not stop";
}

void VchipFixture::ShareDaemonWithSuite() { state_->shared = true; }

void SharedVchipFixture::TearDownTestSuite() { EndSuiteDaemon(); }

void VchipFixture::SetTranscriptDataCap(uint32_t bytes) { state_->data_cap = bytes; }

// A shared daemon is reloaded if it answers; otherwise a new one is started and its environment
// kept for later tests. The ASSERT macros return from this method, so `started` stays false after
// a failure.
void VchipFixture::StartChips(const std::vector<nlohmann::json>& profiles) {
    ASSERT_FALSE(state_->dir.empty()) << "no temporary folder";
    ASSERT_FALSE(state_->started) << "chips already started";
    if (state_->shared) {
        // A reload carries profiles and no data cap, so another cap needs a new daemon.
        if (g_suite_daemon && g_suite_daemon->data_cap != state_->data_cap) EndSuiteDaemon();
        if (g_suite_daemon) {
            const auto answer = vchip::AskDaemon(vchip::StatePaths{g_suite_daemon->state_dir}.Socket(),
                                                 vchip::wire::MessageType::Reload, nlohmann::json(profiles).dump());
            if (!answer.reached) {
                EndSuiteDaemon();  // it went away: start a new one below
            } else {
                ASSERT_EQ(answer.result, 0) << "vchip reload failed: " << answer.payload;
            }
        }
        if (g_suite_daemon) {
            state_->state_dir = g_suite_daemon->state_dir;
            state_->environment = g_suite_daemon->environment;
            // Must be set before ClearTranscript, whose Sync does nothing while `started` is
            // false.
            state_->started = true;
            ClearTranscript();
            return;
        }
        g_suite_daemon = std::make_unique<SuiteDaemon>();
        g_suite_daemon->dir = MakeTempDir();
        ASSERT_FALSE(g_suite_daemon->dir.empty()) << "no temporary folder";
        g_suite_daemon->state_dir = g_suite_daemon->dir + "/vchip";
        g_suite_daemon->data_cap = state_->data_cap;
        state_->state_dir = g_suite_daemon->state_dir;
    }
    // --exit-with: should this test binary die, its daemon does not outlive it.
    std::vector<std::string> argv = {VchipBinary(), "start", "--dir", state_->state_dir, "--devices",
                                     std::to_string(profiles.size()), "--exit-with", std::to_string(::getpid())};
    for (size_t i = 0; i < profiles.size(); ++i) {
        const std::string file = state_->dir + "/profile" + std::to_string(i) + ".json";
        // The temporary stream closes at the end of this statement, so the profile is written out
        // before the daemon is launched.
        std::ofstream(file) << profiles[i].dump();
        argv.push_back("--profile");
        argv.push_back(file);
    }
    if (state_->data_cap) {
        argv.push_back("--data-cap");
        argv.push_back(std::to_string(*state_->data_cap));
    }
    const RunResult started = Execute(argv, {}, state_->dir);
    // Done before the ASSERT returns, so the next test does not try to reload a daemon that failed
    // to start.
    if (started.status != 0 && state_->shared) g_suite_daemon.reset();
    ASSERT_EQ(started.status, 0) << "vchip start failed: " << started.err;
    state_->started = true;
    state_->transcript_offset = 0;
    state_->environment.clear();
    (void)Environment();
    if (state_->shared) g_suite_daemon->environment = state_->environment;
}

void VchipFixture::StartChip(const nlohmann::json& profile) { StartChips({profile}); }

void VchipFixture::ReloadChips(const std::vector<nlohmann::json>& profiles) {
    ASSERT_TRUE(state_->started) << "no chips to reload";
    const auto answer = vchip::AskDaemon(vchip::StatePaths{state_->state_dir}.Socket(),
                                         vchip::wire::MessageType::Reload, nlohmann::json(profiles).dump());
    ASSERT_TRUE(answer.reached) << "no daemon answered";
    ASSERT_EQ(answer.result, 0) << "vchip reload failed: " << answer.payload;
    ClearTranscript();
}

// Asks `vchip env` once and keeps the lines. A const method can fill the cache because it lives
// behind the state_ pointer.
std::vector<std::string> VchipFixture::Environment() const {
    if (state_->environment.empty()) {
        const RunResult env = Execute({VchipBinary(), "env", "--dir", state_->state_dir}, {}, state_->dir);
        std::istringstream lines(env.out);
        for (std::string line; std::getline(lines, line);)
            if (line.find('=') != std::string::npos) state_->environment.push_back(line);
    }
    return state_->environment;
}

RunResult VchipFixture::Run(const std::vector<std::string>& argv, const std::string& cwd,
                            const std::vector<std::string>& extra_env) {
    std::vector<std::string> environment = extra_env;
    for (const std::string& line : Environment()) {
        // The name keeps its '=' so that it matches whole names: "A=" is not a prefix of "AB=2".
        // Values in extra_env win over the daemon's, and Execute lets both win over the inherited
        // ones.
        const std::string name = line.substr(0, line.find('=') + 1);
        bool replaced = false;
        for (const std::string& extra : extra_env) replaced = replaced || extra.rfind(name, 0) == 0;
        if (!replaced) environment.push_back(line);
    }
    return Execute(argv, environment, cwd.empty() ? state_->dir : cwd, state_->run_guard_ms);
}

// Applies to Run; starting the daemon and asking for its environment keep the default.
void VchipFixture::SetRunGuard(int milliseconds) { state_->run_guard_ms = milliseconds; }

RunResult VchipFixture::RunUpdate(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {UpdateBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv);
}

// Reads from the offset without moving it, so repeated calls, and Requests, see the same entries
// again.
std::vector<nlohmann::json> VchipFixture::Transcript() {
    state_->Sync();
    std::vector<nlohmann::json> entries;
    std::ifstream file(TranscriptPath());
    file.seekg(state_->transcript_offset);
    for (std::string line; std::getline(file, line);) {
        if (line.empty()) continue;
        auto entry = nlohmann::json::parse(line, nullptr, false);
        EXPECT_FALSE(entry.is_discarded()) << "transcript line is not JSON: " << line;
        if (!entry.is_discarded()) entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<nlohmann::json> VchipFixture::Requests() {
    std::vector<nlohmann::json> requests;
    for (auto& entry : Transcript())
        if (entry["op"] == "control" || entry["op"] == "bulk") requests.push_back(std::move(entry));
    return requests;
}

void VchipFixture::ClearTranscript() {
    state_->Sync();
    struct stat status {};
    // If the file holds 900 bytes now, later reads begin at byte 900. A missing file counts as
    // empty.
    state_->transcript_offset = ::stat(TranscriptPath().c_str(), &status) == 0 ? status.st_size : 0;
}

// ASSERT macros cannot be used in a method that returns a value, so failures are recorded and a
// null JSON value is returned.
nlohmann::json VchipFixture::ChipStatus(int index) {
    const auto answer = vchip::AskDaemon(vchip::StatePaths{state_->state_dir}.Socket(), vchip::wire::MessageType::Status);
    EXPECT_TRUE(answer.reached) << "no daemon answered";
    if (!answer.reached) return nlohmann::json();
    const auto status = nlohmann::json::parse(answer.payload, nullptr, false);
    if (status.is_discarded() || index < 0 || static_cast<size_t>(index) >= status["chips"].size()) {
        ADD_FAILURE() << "no chip " << index;
        return nlohmann::json();
    }
    return status["chips"][static_cast<size_t>(index)];
}

void VchipFixture::AddFault(int chip, const nlohmann::json& fault) {
    const nlohmann::json request = {{"chip", chip}, {"fault", fault}};
    const auto answer = vchip::AskDaemon(vchip::StatePaths{state_->state_dir}.Socket(),
                                         vchip::wire::MessageType::AddFault, request.dump());
    EXPECT_TRUE(answer.reached && answer.result == 0) << "fault refused: " << answer.payload;
}

// For a shared daemon State::Stop would just detach the test, so the suite's daemon is ended here
// directly; the next StartChips then starts another.
void VchipFixture::StopChips() {
    if (state_->shared && state_->started) {
        state_->started = false;
        EndSuiteDaemon();
        return;
    }
    if (!state_->Stop()) ADD_FAILURE() << "the vchip daemon did not stop";
}

std::string VchipFixture::Dir() const { return state_->dir; }
std::string VchipFixture::StateDir() const { return state_->state_dir; }
std::string VchipFixture::DevfsPath() const { return vchip::StatePaths{state_->state_dir}.Devfs(); }
std::string VchipFixture::TranscriptPath() const { return vchip::StatePaths{state_->state_dir}.Transcript(); }

}  // namespace vchip_test
