// Starts the claim holder program in a chip's environment: it claims
// interface 0 of the first boot-mode device and keeps it until released, so a
// test sees `update` meet a device that another program holds.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "build_tree.h"

namespace cli_test {

// Runs the claim holder in the chip's environment until Release().
class ClaimHolder {
  public:
    explicit ClaimHolder(const std::vector<std::string>& environment) {
        // The child's environment is built before the fork: ours, with the
        // chip's variables in place of any of the same name.
        std::vector<std::string> lines;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string line = *entry;
            const std::string name = line.substr(0, line.find('=') + 1);
            bool replaced = false;
            for (const std::string& own : environment) replaced |= own.rfind(name, 0) == 0;
            if (!replaced) lines.push_back(line);
        }
        lines.insert(lines.end(), environment.begin(), environment.end());
        std::vector<char*> envp;
        for (std::string& line : lines) envp.push_back(line.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(CLI_CLAIM_HOLDER), nullptr};

        int to_child[2];
        int from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(to_child[0], STDIN_FILENO);
            dup2(from_child[1], STDOUT_FILENO);
            close(to_child[1]);
            close(from_child[0]);
            execve(argv[0], argv, envp.data());
            _exit(127);
        }
        if (pid_ < 0) {
            for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);
            return;
        }
        close(to_child[0]);
        close(from_child[1]);
        input_ = to_child[1];
        char said[16] = {};
        const ssize_t n = read(from_child[0], said, sizeof said - 1);
        close(from_child[0]);
        held_ = n > 0 && std::string(said, static_cast<size_t>(n)) == "held\n";
    }
    ~ClaimHolder() { Release(); }
    bool held() const { return held_; }
    void Release() {
        if (input_ >= 0) close(input_);
        input_ = -1;
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    bool held_ = false;
};

}  // namespace cli_test
