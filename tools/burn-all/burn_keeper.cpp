#include "burn_keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>

namespace {

// One message: '+' or '-' and the group, as it lies in memory (both ends are
// this program).
struct keeper_message {
    char what;
    pid_t group;
};

// After burn-all is gone: the second SIGTERM this long after the first,
// SIGKILL this long after the first (as burn-all's own stop grace), and how
// often the groups are looked at meanwhile.
constexpr int kSecondTermMs = 1000;
constexpr int kKillMs = 5000;
constexpr int kLookMs = 20;

bool group_alive(pid_t group) { return ::kill(-group, 0) == 0 || errno == EPERM; }

long long now_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

[[noreturn]] void keep(int input) {
    ::prctl(PR_SET_NAME, "burn-all-keeper", 0, 0, 0);
    // A Ctrl-C or a closed terminal reaches the whole foreground group: the
    // keeper outlives it to do its work after burn-all.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) ::signal(sig, SIG_IGN);
    // Nothing of burn-all's stays open here (the pipes of burns, the
    // records), or its readers would never see their end.
    if (input > 0) ::syscall(SYS_close_range, 0u, static_cast<unsigned>(input) - 1u, 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(input) + 1u, ~0u, 0u);
    std::set<pid_t> groups;
    keeper_message message{};
    std::size_t have = 0;
    while (true) {
        const ssize_t n = ::read(input, reinterpret_cast<char*>(&message) + have, sizeof message - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
        if (have < sizeof message) continue;
        have = 0;
        if (message.group <= 1) continue;
        if (message.what == '+') {
            groups.insert(message.group);
        } else {
            groups.erase(message.group);
        }
    }
    if (groups.empty()) ::_exit(0);
    for (pid_t group : groups) ::kill(-group, SIGTERM);
    const long long start = now_ms();
    bool second = false;
    while (true) {
        bool any = false;
        for (pid_t group : groups) any = any || group_alive(group);
        if (!any) break;
        const long long waited = now_ms() - start;
        if (waited >= kKillMs) {
            for (pid_t group : groups) ::kill(-group, SIGKILL);
            break;
        }
        if (!second && waited >= kSecondTermMs) {
            for (pid_t group : groups) ::kill(-group, SIGTERM);
            second = true;
        }
        ::poll(nullptr, 0, kLookMs);
    }
    ::_exit(0);
}

}  // namespace

bool burn_keeper::start() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (pid == 0) {
        ::close(fds[1]);
        keep(fds[0]);
    }
    ::close(fds[0]);
    pipe_ = fds[1];
    pid_ = pid;
    return true;
}

void burn_keeper::send(char what, pid_t group) {
    if (pipe_ < 0) return;
    keeper_message message;
    std::memset(&message, 0, sizeof message);  // no stray bytes in the padding
    message.what = what;
    message.group = group;
    // Smaller than PIPE_BUF: written whole or not at all.
    while (::write(pipe_, &message, sizeof message) < 0 && errno == EINTR) {
    }
}

void burn_keeper::add(pid_t group) { send('+', group); }
void burn_keeper::remove(pid_t group) { send('-', group); }

burn_keeper::~burn_keeper() {
    if (pipe_ >= 0) ::close(pipe_);
}
