// Chip-information pages as the chip commands read them.
#pragma once

#include <cstdint>

namespace zrv::cli {

// A chip-information page holds 64 bytes.
constexpr int kChipInfoPageSize = 64;
// Page buffers carry one spare word so a memory view of the page's last bytes,
// which reads whole words, stays inside the buffer.
constexpr int kChipInfoBufferSize = kChipInfoPageSize + 4;

// Time-outs (ms) the chip commands give the chip-information request: 8000 for
// chipinfo and chipid, 5000 when the password command reads the chip family.
constexpr int kChipInfoTimeoutMs = 8000;
constexpr int kChipFamilyTimeoutMs = 5000;
// Time-out (ms) of the direct memory and password requests.
constexpr int kDirectRequestTimeoutMs = 5000;

// Page 1 holds the chip family at bytes 4 to 7 (little-endian).
constexpr int kChipFamilyPage = 1;
constexpr int kChipFamilyOffset = 4;

}  // namespace zrv::cli
