// Starting and stopping the daemon of a state folder from a `vchip` command.
#pragma once

#include <string>

#include "daemon/daemon.h"

namespace vchip {

// True when a daemon answers on the folder's socket.
bool DaemonAnswers(const std::string& dir);
// Forks the daemon (it detaches and logs to the folder's vchip.log) and
// waits until it reports that its chips are on the bus, or why not.
bool StartDaemon(const DaemonOptions& options, std::string& error);
// Asks the daemon to stop and waits until it has cleaned up.
bool StopDaemon(const std::string& dir, std::string& error);

}  // namespace vchip
