/*
 * Converts between bytes and hex text: encoding copies digit pairs from a table built once, while
 * decoding checks each character and gives up on the first bad one.
 */
#include "model/wire_bytes.h"

#include <cstring>

namespace vchip {

namespace {

// The two hex digits of every byte value, so each byte costs one 2-byte copy
// (transcripts of large bulk transfers are mostly hex).
struct HexPairs {
    // Plain pairs with no terminating NUL; byte 0xAF holds 'a' and 'f'.
    char digits[256][2];
    HexPairs() {
        static constexpr char kDigits[] = "0123456789abcdef";
        for (int value = 0; value < 256; ++value) {
            digits[value][0] = kDigits[value >> 4];
            digits[value][1] = kDigits[value & 0x0f];
        }
    }
};

const HexPairs kHexPairs;

}  // namespace

void AppendHex(std::string& out, std::span<const uint8_t> bytes) {
    const size_t start = out.size();
    // Grows once for the whole span, and what out already held stays in front.
    out.resize(start + bytes.size() * 2);
    char* cursor = out.data() + start;
    for (uint8_t byte : bytes) {
        std::memcpy(cursor, kHexPairs.digits[byte], 2);
        cursor += 2;
    }
}

std::string ToHex(std::span<const uint8_t> bytes) {
    std::string out;
    AppendHex(out, bytes);
    return out;
}

// Returns -1 for a non-digit, which FromHex tests before it combines the two halves.
static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::vector<uint8_t>> FromHex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    // Empty text gives an empty vector, not nullopt.
    std::vector<uint8_t> bytes(text.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const int high = HexDigit(text[2 * i]);
        const int low = HexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // The first digit is the high half: "3f" gives 3 * 16 + 15 = 63.
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return bytes;
}

}  // namespace vchip
