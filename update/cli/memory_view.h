// The memory view: rows of four 32-bit words, each row labelled by address.
#pragma once

#include <cstdint>
#include <string>

namespace zrv::cli {

// Bytes shown per row and per word of the view.
constexpr uint32_t kViewRowBytes = 16;
constexpr uint32_t kViewWordBytes = 4;

// The text _print_memory_view prints: an empty line, then per row
// "%08X: " and its words as "%08x ", then a final newline. A row's last word
// is read whole, up to 3 bytes past `length`.
std::string format_memory_view(const uint8_t* buffer, uint32_t length, uint32_t address);

}  // namespace zrv::cli
