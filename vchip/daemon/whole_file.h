// Files that readers in other processes (libusb scanning the devfs, line
// tools reading the sysfs ports) must never see half written.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vchip {

// Writes `bytes` beside `path` under a dot name (libusb skips those) and
// renames it into place. False with a message when it cannot.
bool WriteWholeFile(const std::string& path, std::span<const uint8_t> bytes, std::string& error);

}  // namespace vchip
