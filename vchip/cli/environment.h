// The environment a program needs to talk to the virtual chips of a state
// folder: libusb pointed at the virtual devfs, the bridge preloaded, virtual
// time on, the daemon's socket.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vchip {

// The bridge library beside the running `vchip` executable.
std::string BridgeLibraryPath();

// Name/value pairs, in the order `vchip env` prints them. Values of
// LD_PRELOAD and ASAN_OPTIONS keep what the current environment holds.
std::vector<std::pair<std::string, std::string>> ChipEnvironment(const std::string& dir);

}  // namespace vchip
