// Where a chip keeps its 12-byte chip id, by the chip-id version (idVer) that
// the first two identify bytes give.
#pragma once

#include <cstdint>

namespace zrv::cli {

// Length of the chip id, and where it sits on chip-information page 1 for the
// chips that have no fixed chip-id address.
constexpr int kChipIdSize = 12;
constexpr int kChipIdPageIndex = 1;
constexpr int kChipIdPageOffset = 20;

enum class ChipIdFrom { Memory, InfoPage, Unsupported };

struct ChipIdSource {
    ChipIdFrom from = ChipIdFrom::Unsupported;
    uint32_t address = 0;  // chip memory address for ChipIdFrom::Memory
};

// idVer: identify byte 0 times 256 plus byte 1, both read as signed 8-bit
// values (so a byte of 0x80 or more gives a version that matches no chip).
int chip_id_version(uint8_t byte0, uint8_t byte1);

ChipIdSource chip_id_source(int id_version);

}  // namespace zrv::cli
