// The 16-bit large-memory checksum.
#include <bit>
#include <cstring>

#include "UsbRomDrv.h"

namespace {

// Words summed in a 32-bit lane before it is added to the 64-bit total:
// 65536 words of at most 0xFFFF stay below 2^32. The total is exact integer
// arithmetic, so splitting it this way gives the very same sum while the
// inner loop stays narrow enough to vectorise.
constexpr size_t kWordsPerLane = 65536;

}  // namespace

extern "C" uint64_t checksum_add(const void* data, int32_t length) {
    if (data == nullptr || length <= 0) return 0;
    const auto* bytes = static_cast<const unsigned char*>(data);
    const size_t size = static_cast<size_t>(length);
    const size_t words = size / 2;
    uint64_t sum = 0;
    for (size_t first = 0; first < words; first += kWordsPerLane) {
        const size_t last = words - first < kWordsPerLane ? words : first + kWordsPerLane;
        uint32_t lane = 0;
        for (size_t i = first; i < last; ++i) {
            uint16_t word;
            std::memcpy(&word, bytes + 2 * i, 2);
            if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap16(word);
            lane += word;
        }
        sum += lane;
    }
    if (size % 2 != 0) sum += bytes[size - 1];
    return sum;
}

extern "C" uint16_t checksum(const void* data, int32_t length) {
    uint64_t sum = checksum_add(data, length);
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum = sum + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xFFFF);
}
