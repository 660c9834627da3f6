// The 32-bit block checksum that media writes and BL2 downloads carry: the
// wrap-around sum of the data as little-endian 32-bit words, the 1 to 3
// bytes after the last whole word added as one little-endian number.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

namespace vchip {

inline uint32_t BlockChecksum(std::span<const uint8_t> data) {
    // Whole words loaded with memcpy and summed in independent lanes, which
    // the compiler vectorises; the wrap-around sum is the same in any order.
    constexpr size_t kLanes = 8;
    uint32_t lanes[kLanes] = {};
    size_t i = 0;
    for (; i + 4 * kLanes <= data.size(); i += 4 * kLanes) {
        for (size_t lane = 0; lane < kLanes; ++lane) {
            uint32_t word;
            std::memcpy(&word, data.data() + i + 4 * lane, 4);
            if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
            lanes[lane] += word;
        }
    }
    uint32_t sum = 0;
    for (uint32_t lane : lanes) sum += lane;
    for (; i + 4 <= data.size(); i += 4)
        sum += static_cast<uint32_t>(data[i]) | static_cast<uint32_t>(data[i + 1]) << 8 |
               static_cast<uint32_t>(data[i + 2]) << 16 | static_cast<uint32_t>(data[i + 3]) << 24;
    uint32_t tail = 0;
    for (size_t shift = 0; i < data.size(); ++i, shift += 8) tail |= static_cast<uint32_t>(data[i]) << shift;
    return sum + tail;
}

}  // namespace vchip
