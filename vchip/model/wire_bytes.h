// Little-endian loads and stores and hex text, used wherever the chip model
// reads or builds bytes of the USB wire, the descriptor files or the transcript.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vchip {

inline uint16_t LoadLe16(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

inline uint32_t LoadLe32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

inline void StoreLe16(uint8_t* bytes, uint16_t value) {
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
}

inline void StoreLe32(uint8_t* bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Lower-case hex without separators.
std::string ToHex(std::span<const uint8_t> bytes);
// Appends the hex of bytes to out (no allocation per byte).
void AppendHex(std::string& out, std::span<const uint8_t> bytes);
// Parses hex (upper or lower case, no separators); nullopt on bad text.
std::optional<std::vector<uint8_t>> FromHex(std::string_view text);

}  // namespace vchip
