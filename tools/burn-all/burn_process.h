// Starting one burn: pkgburner in a process group of its own (so a stop
// reaches the update it runs too), restricted to one port by
// UPDATE_USB_PORT, its stdout and stderr joined into one pipe.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

struct burn_spawn_request {
    std::string program;                 // absolute path
    std::vector<std::string> arguments;  // after the program name
    std::string port;                    // UPDATE_USB_PORT
    int inherit_fd = -1;                 // kept open in the burn (its port lock)
    sigset_t signal_mask;                // the mask the burn starts with
};

struct burn_spawned {
    pid_t pid = -1;
    int output = -1;  // non-blocking read end
    int report = -1;  // non-blocking read end of the report pipe (burn_report.h)
};

// Starts the burn; false with a message when it could not be started.
bool burn_spawn(const burn_spawn_request& request, burn_spawned& spawned, std::string& error);

// The program to run: `given` when set, else pkgburner beside this program,
// else the first on PATH. Empty with a message when none is executable.
std::string burn_find_program(const std::string& given, std::string& error);

// The update that the burns of `pkgburner` run: the one beside it, else
// beside burn-all, else on PATH; empty when there is none.
std::string burn_find_update(const std::string& pkgburner);
