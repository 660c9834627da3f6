/*
 * Turns the first two identify bytes into a version number and looks it up in a fixed table that
 * tells whether the chip id is read from a memory address or from the chip-information page.
 */
#include "chip_id_source.h"

namespace zrv::cli {

namespace {

struct ChipIdRow {
    int id_version;
    ChipIdSource source;
};

// Known chip-id versions and where their chip id lives.
constexpr ChipIdRow kChipIdTable[] = {
    {0x200, {ChipIdFrom::Memory, 0xd9013c24}}, {0x201, {ChipIdFrom::Memory, 0xd9013c24}},
    {0x202, {ChipIdFrom::Memory, 0xc8013c24}}, {0x204, {ChipIdFrom::Memory, 0xd900d400}},
    {0x205, {ChipIdFrom::Memory, 0xfffcd400}}, {0x300, {ChipIdFrom::Memory, 0xfffcd400}},
    {0x203, {ChipIdFrom::InfoPage, 0}},        {0x301, {ChipIdFrom::InfoPage, 0}},
    {0x302, {ChipIdFrom::InfoPage, 0}},
};

}  // namespace

int chip_id_version(uint8_t byte0, uint8_t byte1) {
    // Bytes 2 and 4 give 2 * 256 + 4 = 0x204; bytes 2 and 0x80 give 512 - 128 = 0x180, which no
    // row holds.
    return static_cast<int8_t>(byte0) * 256 + static_cast<int8_t>(byte1);
}

ChipIdSource chip_id_source(int id_version) {
    for (const ChipIdRow& row : kChipIdTable) {
        if (row.id_version == id_version) {
            return row.source;
        }
    }
    // No row matched: the member defaults make this Unsupported with address 0, so test `from`
    // before using the address.
    return ChipIdSource{};
}

}  // namespace zrv::cli
