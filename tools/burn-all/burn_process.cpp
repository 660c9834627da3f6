#include "burn_process.h"

#include "burn_report.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr char kPortVariable[] = "UPDATE_USB_PORT";

bool executable(const std::string& path) {
    std::error_code error;
    return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// Closes every descriptor from `first` to `last`.
void close_from(unsigned first, unsigned last) {
    if (first > last) return;
    if (::close_range(first, last, 0) == 0) return;
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    const unsigned end = open_max > 0 ? static_cast<unsigned>(open_max) : 65536U;
    for (unsigned fd = first; fd <= last && fd < end; ++fd) ::close(static_cast<int>(fd));
}

// The burn gets no descriptor of burn-all's but its own, not even for the
// moment exec takes to close the others (the parent goes on before): a
// child that held another port's lock would fail that port's next burn.
void close_others(int keep_a, int keep_b) {
    const int low = std::min(keep_a, keep_b);
    const int high = std::max(keep_a, keep_b);
    unsigned from = 3;
    for (int keep : {low, high}) {
        if (keep < static_cast<int>(from)) continue;
        close_from(from, static_cast<unsigned>(keep) - 1);
        from = static_cast<unsigned>(keep) + 1;
    }
    close_from(from, ~0U);
}

// Only async-signal-safe calls between vfork and exec, and no return.
[[noreturn]] void run_child(const burn_spawn_request& request, char* const* argv, char* const* envp, int output,
                            int report, pid_t parent) {
    ::setpgid(0, 0);
    // Besides burn-all's keeper (burn_keeper.h): should both be gone, the
    // burn is still told to stop. A parent gone before this line is seen by
    // the parent id.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(128 + SIGTERM);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    ::dup2(output, STDOUT_FILENO);
    ::dup2(output, STDERR_FILENO);
    close_others(request.inherit_fd, report);
    if (request.inherit_fd >= 0) ::fcntl(request.inherit_fd, F_SETFD, 0);
    if (report >= 0) ::fcntl(report, F_SETFD, 0);
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) ::sigaction(sig, &plain, nullptr);
    ::sigprocmask(SIG_SETMASK, &request.signal_mask, nullptr);
    ::execve(request.program.c_str(), argv, envp);
    const char* why = std::strerror(errno);
    const char prefix[] = "burn-all: cannot run the burn: ";
    (void)!::write(STDERR_FILENO, prefix, sizeof prefix - 1);
    (void)!::write(STDERR_FILENO, why, std::strlen(why));
    (void)!::write(STDERR_FILENO, "\n", 1);
    ::_exit(127);
}

}  // namespace

bool burn_spawn(const burn_spawn_request& request, burn_spawned& spawned, std::string& error) {
    // argv and the environment are built before fork: the child only execs.
    std::vector<std::string> words = {request.program};
    words.insert(words.end(), request.arguments.begin(), request.arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // The report pipe first: its number goes into the environment.
    int report_fds[2];
    if (::pipe2(report_fds, O_CLOEXEC) != 0) {
        error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    std::vector<std::string> environment;
    const std::string prefix = std::string(kPortVariable) + "=";
    const std::string report_prefix = std::string(kReportVariable) + "=";
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0 &&
            std::strncmp(*entry, report_prefix.c_str(), report_prefix.size()) != 0) {
            environment.emplace_back(*entry);
        }
    }
    environment.push_back(prefix + request.port);
    environment.push_back(report_prefix + std::to_string(report_fds[1]));
    std::vector<char*> envp;
    for (std::string& line : environment) envp.push_back(line.data());
    envp.push_back(nullptr);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        error = std::string("cannot make a pipe: ") + std::strerror(errno);
        ::close(report_fds[0]);
        ::close(report_fds[1]);
        return false;
    }
    const pid_t parent = ::getpid();
    // vfork: burn-all goes on only once the child has exec'd (or died), so
    // no forked copy of it still holds another port's lock (burn-all's
    // descriptors are close-on-exec) when that port's burn ends and its next
    // one takes the lock; a child of fork could sit unscheduled for long
    // on a busy machine.
    const pid_t pid = ::vfork();
    if (pid < 0) {
        error = std::string("cannot start a process: ") + std::strerror(errno);
        for (int fd : {pipe_fds[0], pipe_fds[1], report_fds[0], report_fds[1]}) ::close(fd);
        return false;
    }
    if (pid == 0) run_child(request, argv.data(), envp.data(), pipe_fds[1], report_fds[1], parent);
    // Also here, so a stop sent at once finds the group.
    ::setpgid(pid, pid);
    ::close(pipe_fds[1]);
    ::close(report_fds[1]);
    for (int fd : {pipe_fds[0], report_fds[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    spawned.pid = pid;
    spawned.output = pipe_fds[0];
    spawned.report = report_fds[0];
    return true;
}

namespace {

// `name` in `first` (when given), else beside burn-all, else on PATH.
std::string find_tool(const std::string& name, const fs::path& first) {
    std::error_code ignored;
    if (!first.empty() && executable((first / name).string())) return (first / name).string();
    const fs::path self = fs::read_symlink("/proc/self/exe", ignored);
    if (!self.empty() && executable((self.parent_path() / name).string())) return (self.parent_path() / name).string();
    const char* path = std::getenv("PATH");
    std::string list = path != nullptr ? path : "";
    for (std::size_t start = 0; start <= list.size();) {
        std::size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        const std::string dir = list.substr(start, end - start);
        if (!dir.empty() && executable(dir + "/" + name)) return fs::absolute(dir + "/" + name, ignored).string();
        start = end + 1;
    }
    return {};
}

}  // namespace

std::string burn_find_program(const std::string& given, std::string& error) {
    std::error_code ignored;
    if (!given.empty()) {
        if (executable(given)) return fs::absolute(given, ignored).lexically_normal().string();
        error = "cannot run " + given + ": not an executable file";
        return {};
    }
    std::string found = find_tool("pkgburner", {});
    if (found.empty()) error = "no pkgburner beside burn-all or on PATH (give --pkgburner PATH)";
    return found;
}

std::string burn_find_update(const std::string& pkgburner) {
    return find_tool("update", fs::path(pkgburner).parent_path());
}
