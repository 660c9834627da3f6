// One burn-all process started by a test, its output in files: shared by the
// driver tests so they wait for it and read it the same way.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "test_files.h"

namespace burn_all_test {

// How long a wait for an event may last before the test calls it a hang: a
// guard, far beyond any machine's pace, not a timing check.
inline constexpr std::chrono::seconds kHangGuard{120};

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

}  // namespace burn_all_test
