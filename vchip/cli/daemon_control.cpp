#include "cli/daemon_control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/daemon_client.h"
#include "daemon/state_paths.h"

namespace vchip {

namespace {

// How long a stop waits for the daemon to let go of its folder: 2000 polls
// of 5 ms, 10 s in all (real time, also under virtual time).
constexpr int kStopPolls = 2000;
constexpr int kStopPollMs = 5;

}  // namespace

bool DaemonAnswers(const std::string& dir) {
    return AskDaemon(StatePaths{dir}.Socket(), wire::MessageType::Sync).reached;
}

// Forks the daemon and waits until it reports ready or fails.
bool StartDaemon(const DaemonOptions& daemon, std::string& error) {
    if (::mkdir(daemon.dir.c_str(), 0755) != 0 && errno != EEXIST) {
        error = "cannot create " + daemon.dir + ": " + std::strerror(errno);
        return false;
    }
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        ::close(ready[0]);
        ::close(ready[1]);
        return false;
    }
    if (child == 0) {
        ::close(ready[0]);
        // Let go of every descriptor the caller gave us (a test's output
        // pipes among them), so nobody waits for the daemon to close them.
        const long open_max = std::min(::sysconf(_SC_OPEN_MAX), 65536L);
        for (int fd = STDERR_FILENO + 1; fd < open_max; ++fd)
            if (fd != ready[1]) ::close(fd);
        ::setsid();
        const int null_fd = ::open("/dev/null", O_RDONLY);
        const int log_fd = ::open(StatePaths{daemon.dir}.Log().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
        if (log_fd >= 0) {
            ::dup2(log_fd, STDOUT_FILENO);
            ::dup2(log_fd, STDERR_FILENO);
        }
        if (null_fd > STDERR_FILENO) ::close(null_fd);
        if (log_fd > STDERR_FILENO) ::close(log_fd);
        ::_exit(RunDaemon(daemon, ready[1]));
    }
    ::close(ready[1]);
    std::string message;
    char buffer[256];
    for (;;) {
        const ssize_t got = ::read(ready[0], buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        message.append(buffer, static_cast<size_t>(got));
    }
    ::close(ready[0]);
    if (message == "OK\n") return true;
    ::waitpid(child, nullptr, 0);
    error = message.empty() ? "the daemon died while starting" : message.substr(0, message.find('\n'));
    return false;
}

bool StopDaemon(const std::string& dir, std::string& error) {
    const StatePaths paths{dir};
    if (!AskDaemon(paths.Socket(), wire::MessageType::Stop).reached) {
        error = "no vchip daemon serves " + dir;
        return false;
    }
    const int lock = ::open(paths.Lock().c_str(), O_RDWR | O_CLOEXEC);
    if (lock < 0) return true;
    for (int poll_round = 0; poll_round < kStopPolls; ++poll_round) {
        if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
            ::flock(lock, LOCK_UN);
            ::close(lock);
            return true;
        }
        ::poll(nullptr, 0, kStopPollMs);
    }
    ::close(lock);
    error = "the daemon of " + dir + " did not stop";
    return false;
}

}  // namespace vchip
