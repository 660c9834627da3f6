// The bootloader's 64-byte status reply (ZrvUsbReadStatus) as the command
// line reads it: text that may fill all 64 bytes without a NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zrv::cli {

constexpr std::size_t kStatusReplySize = 64;

// The reply reports success: its first 7 bytes are "success".
bool status_reply_succeeded(const uint8_t* reply);
// The reply as text: up to its first NUL, at most 64 characters.
std::string status_reply_text(const uint8_t* reply);

}  // namespace zrv::cli
