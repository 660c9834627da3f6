// The 16-bit large-memory checksum.
#include <algorithm>
#include <bit>
#include <cstring>

#include "UsbRomDrv.h"

namespace {

// Four 16-bit words come in with each 64-bit load; the even and the odd ones
// are added into the two 32-bit halves of two accumulators (no carry can
// cross a half within kLoadsPerFold loads of at most 0xFFFF per half), which
// are then folded into the 64-bit total. Integer addition in any grouping
// gives the very same sum as one word at a time, at memory speed.
constexpr uint64_t kEvenWords = 0x0000FFFF0000FFFFull;
constexpr size_t kLoadsPerFold = 65536;

uint64_t HalvesOf(uint64_t value) { return (value & 0xFFFFFFFFu) + (value >> 32); }

}  // namespace

extern "C" uint64_t checksum_add(const void* data, int32_t length) {
    if (data == nullptr || length <= 0) return 0;
    const auto* bytes = static_cast<const unsigned char*>(data);
    const size_t size = static_cast<size_t>(length);
    uint64_t sum = 0;
    size_t i = 0;
    while (size - i >= 8) {
        const size_t end = i + std::min((size - i) / 8, kLoadsPerFold) * 8;
        uint64_t even = 0;
        uint64_t odd = 0;
        for (; i < end; i += 8) {
            uint64_t words;
            std::memcpy(&words, bytes + i, 8);
            if constexpr (std::endian::native == std::endian::big) words = __builtin_bswap64(words);
            even += words & kEvenWords;
            odd += (words >> 16) & kEvenWords;
        }
        sum += HalvesOf(even) + HalvesOf(odd);
    }
    for (; i + 2 <= size; i += 2) sum += bytes[i] | static_cast<unsigned>(bytes[i + 1]) << 8;
    if (size % 2 != 0) sum += bytes[size - 1];
    return sum;
}

extern "C" uint16_t checksum(const void* data, int32_t length) {
    uint64_t sum = checksum_add(data, length);
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum = sum + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xFFFF);
}
