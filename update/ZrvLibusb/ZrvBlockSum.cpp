/*
 * Adds a buffer up as little-endian 32-bit words, with the same result on hosts of either byte
 * order, then adds the leftover bytes as one partial word.
 */
#include "ZrvBlockSum.h"

#include <bit>
#include <cstring>

extern "C" uint32_t checksum_64K(void* data, int length) {
    if (data == nullptr || length <= 0) {
        return 0;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    const size_t words = static_cast<size_t>(length) / 4;
    uint32_t sum = 0;
    // memcpy per word keeps unaligned buffers legal and lets the compiler vectorise.
    for (size_t i = 0; i < words; ++i) {
        uint32_t word;
        std::memcpy(&word, bytes + 4 * i, 4);
        if constexpr (std::endian::native == std::endian::big) {
            word = __builtin_bswap32(word);
        }
        sum += word;
    }
    uint32_t tail = 0;
    for (size_t i = 4 * words, shift = 0; i < static_cast<size_t>(length); ++i, shift += 8) {
        // The shift runs 0, 8, 16, so leftover bytes 01 02 03 give 0x030201.
        tail |= static_cast<uint32_t>(bytes[i]) << shift;
    }
    return sum + tail;
}
