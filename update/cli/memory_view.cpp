/*
 * Renders bytes as rows of little-endian 32-bit words, each row headed by its address, and returns
 * the text instead of printing it. The last word is loaded whole even when length ends inside it,
 * so the buffer must be readable up to that word's end.
 */
#include "memory_view.h"

#include <cstdio>

#include "ZrvWire.h"

namespace zrv::cli {

namespace {

void append_format(std::string& text, const char* format, uint32_t value) {
    char piece[16];
    const int n = std::snprintf(piece, sizeof piece, format, value);
    if (n > 0) {
        text.append(piece, static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string format_memory_view(const uint8_t* buffer, uint32_t length, uint32_t address) {
    std::string text;
    // Rounding up in 64 bits keeps lengths near 4 GiB from wrapping; length 0 gives no rows, just
    // the final newline.
    const uint64_t rows = (static_cast<uint64_t>(length) + kViewRowBytes - 1) / kViewRowBytes;
    uint32_t row_address = address;
    for (uint64_t row = 0; row < rows; ++row) {
        const uint64_t row_start = row * kViewRowBytes;
        const uint32_t row_bytes =
            row_start + kViewRowBytes > length ? length % kViewRowBytes : kViewRowBytes;
        const uint32_t words = (row_bytes + kViewWordBytes - 1) / kViewWordBytes;
        append_format(text, "\n%08X: ", row_address);
        for (uint32_t word = 0; word < words; ++word) {
            append_format(text, "%08x ",
                          zrv_wire::load_le32(buffer + row_start + uint64_t{word} * kViewWordBytes));
        }
        row_address += kViewRowBytes;
    }
    text += '\n';
    return text;
}

}  // namespace zrv::cli
