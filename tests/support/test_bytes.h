// Byte helpers shared by the tests: hex text as the transcript and the chip
// profiles write it (lower case, no separators) and counting byte patterns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace test_bytes {

inline std::string Hex(const uint8_t* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 15];
    }
    return hex;
}

inline std::string Hex(const std::vector<uint8_t>& bytes) { return Hex(bytes.data(), bytes.size()); }

// Hex of the characters of a text.
inline std::string TextHex(std::string_view text) {
    return Hex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Bytes of hex text; a pair that is not hex reads as 0.
inline std::vector<uint8_t> FromHex(std::string_view hex) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return 0;
    };
    std::vector<uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(digit(hex[i]) << 4 | digit(hex[i + 1])));
    return bytes;
}

// Hex of a 32-bit value as the wire carries it (little-endian).
inline std::string Le32Hex(uint32_t value) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return Hex(bytes, 4);
}

// A large-memory command block (address, length; checksum and sequence 0) as
// hex, the argument usb_test_client sends with request 0x11 or 0x12.
inline std::string LargeCommand(uint32_t address, uint32_t length) {
    return Le32Hex(address) + Le32Hex(length) + Le32Hex(0) + Le32Hex(0);
}

// `count` bytes first, first + 1, ... (wrapping at 256).
inline std::vector<uint8_t> Counting(int first, int count) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < count; ++i) bytes.push_back(static_cast<uint8_t>(first + i));
    return bytes;
}

// `length` bytes i * step + first for i = offset, offset + 1, ...: a pattern
// that does not repeat every 256 bytes when step is odd and not 1.
inline std::vector<uint8_t> Stepped(std::size_t length, unsigned step, unsigned first,
                                    std::size_t offset = 0) {
    std::vector<uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>((offset + i) * step + first);
    return bytes;
}

}  // namespace test_bytes
