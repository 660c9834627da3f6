// The daemon: serves the chips of one state folder to bridge clients and to
// `vchip` commands over a Unix socket until it is told to stop.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "model/profile.h"

namespace vchip {

struct DaemonOptions {
    std::string dir;  // absolute state folder
    std::vector<Profile> profiles;
    std::optional<uint32_t> data_cap;  // bulk bytes kept per transcript entry
    // When set, the daemon stops by itself once this process has ended (a
    // test binary that crashed, a `vchip run` that was killed).
    std::optional<pid_t> owner;
};

// Runs the daemon in the calling process. Takes the folder's lock (a second
// daemon on the same folder is refused), creates the devfs, socket and
// transcript, then writes "OK\n" (or one error line) to ready_fd and closes
// it. Serves until a stop request or SIGTERM/SIGINT, then removes what it
// created except the transcript and partition files. Returns the exit status.
int RunDaemon(const DaemonOptions& options, int ready_fd);

}  // namespace vchip
