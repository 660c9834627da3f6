// One burn-all process started by a test, its output in files: shared by the
// driver tests so they wait for it and read it the same way.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_files.h"

namespace burn_all_test {

// How long a wait for an event may last before the test calls it a hang: a
// guard, far beyond any machine's pace, not a timing check.
inline constexpr std::chrono::seconds kHangGuard{120};

// A process that has ended but is not reaped yet (its parent gone, nobody
// reaps in some containers) counts as ended.
inline bool Alive(pid_t pid) {
    const std::string stat = test_files::ReadAll("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A signal is delivered a moment after it is sent: waits for the end.
inline bool EndsSoon(pid_t pid) {
    const auto end = std::chrono::steady_clock::now() + kHangGuard;
    while (Alive(pid) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !Alive(pid);
}

struct DriverProcess {
    pid_t pid = -1;
    std::filesystem::path out;
    std::filesystem::path err;
    int status = -1;

    // Waits for the end; false when it hangs (the process is then killed).
    bool Wait() {
        const auto end = std::chrono::steady_clock::now() + kHangGuard;
        while (std::chrono::steady_clock::now() < end) {
            int raw = 0;
            if (::waitpid(pid, &raw, WNOHANG) == pid) {
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return false;
    }
    std::string Out() const { return test_files::ReadAll(out); }
    std::string Err() const { return test_files::ReadAll(err); }
};

// Starts argv with exactly `environment`, stdin from /dev/null, stdout and
// stderr into `name`.out and `name`.err.
inline DriverProcess Spawn(std::vector<std::string> argv, std::vector<std::string> environment,
                           const std::filesystem::path& name) {
    DriverProcess p;
    p.out = name.string() + ".out";
    p.err = name.string() + ".err";
    std::vector<char*> args;
    for (std::string& word : argv) args.push_back(word.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& line : environment) envp.push_back(line.data());
    envp.push_back(nullptr);
    const std::string out = p.out.string();
    const std::string err = p.err.string();
    p.pid = ::fork();
    if (p.pid == 0) {
        ::dup2(::open("/dev/null", O_RDONLY), 0);
        ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    return p;
}

}  // namespace burn_all_test
