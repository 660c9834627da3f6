// Byte order and block layouts of everything `update` puts on the wire above
// the bare setup fields: the little-endian loads and stores, and the field
// offsets of the large-memory command block, the media command block and the
// BL2 trailer. The link, the request layer and the BL2 protocol all read and
// build these blocks through this one header.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace zrv_wire {

// Little-endian loads and stores, byte by byte (host order does not matter,
// and unaligned positions are fine).
inline uint16_t load_le16(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}
inline uint32_t load_le32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}
inline void store_le16(uint8_t* bytes, uint16_t value) {
    bytes[0] = static_cast<uint8_t>(value & 0xFF);
    bytes[1] = static_cast<uint8_t>(value >> 8);
}
inline void store_le32(uint8_t* bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Large-memory command block (requests 0x11 write / 0x12 read): 128 bytes,
// zero except for these 32-bit fields. Bytes 0..15 reach the device; the
// transfer size at 64 becomes wValue.
namespace large_mem {
inline constexpr uint32_t kBlockSize = 128;
inline constexpr uint32_t kAddress = 0;
inline constexpr uint32_t kLength = 4;
inline constexpr uint32_t kChecksum = 8;
inline constexpr uint32_t kSequence = 12;
inline constexpr uint32_t kSentBytes = 16;  // what the control request carries
inline constexpr uint32_t kTransferSize = 64;
}  // namespace large_mem

// Media command block (requests 0x32 write / 0x33 read): 128 bytes, zero
// except for these 32-bit fields; the link stores the 16-bit marker values
// at 16 and 18 of a write block and sends bytes 0..31.
namespace media {
inline constexpr uint32_t kBlockSize = 128;
inline constexpr uint32_t kAttempt = 0;
inline constexpr uint32_t kLength = 4;
inline constexpr uint32_t kSequence = 8;
inline constexpr uint32_t kChecksum = 12;
inline constexpr uint32_t kMarker = 16;
inline constexpr uint32_t kWriteSentBytes = 32;
inline constexpr uint32_t kTransferLength = 64;
}  // namespace media

// BL2 request block: 512 bytes on bulk IN, one per request 0x50; the host
// reads these fields and nothing after them.
namespace bl2_request {
inline constexpr uint32_t kSize = 512;
inline constexpr uint32_t kTag = 0;  // four characters, printed only
inline constexpr uint32_t kTagSize = 4;
inline constexpr uint32_t kSeq = 4;
inline constexpr uint32_t kDataSize = 8;
inline constexpr uint32_t kOffset = 12;
inline constexpr uint32_t kFlags = 16;        // one byte
inline constexpr uint32_t kRequestType = 17;  // one byte
}  // namespace bl2_request

// BL2 trailer: 512 bytes after the data of a request; "ZRVS", the request's
// seq, the block sum of its data, then zero. Bytes from 16 on carry no field.
namespace trailer {
inline constexpr uint32_t kSize = 512;
inline constexpr uint32_t kMagic = 0;
inline constexpr uint32_t kSeq = 4;
inline constexpr uint32_t kChecksum = 8;
inline constexpr uint32_t kZero = 12;
inline constexpr char kMagicText[4] = {'Z', 'R', 'V', 'S'};
}  // namespace trailer

}  // namespace zrv_wire
