// The image CRC: reflected polynomial 0xEDB88320, start value 0xFFFFFFFF, no
// final XOR (CRC-32/JAMCRC, the bitwise complement of the common CRC-32).
// Guards the resource image and is offered to flows. A result of 0 is the
// failure value of the file variants.
#pragma once

#include <cstdint>
#include <cstdio>

// The byte-wise table of the reflected polynomial, filled by crc32_build_table.
extern uint32_t crc_table[256];

// Fills `crc_table`.
void crc32_build_table();

// The table method, one byte at a time: the plain reading of the CRC, kept
// as the reference for the fast path. The table must have been built.
uint32_t crc32_by_table(uint32_t crc, const uint8_t* data, uint64_t length);

// Feeds `length` bytes into the register `crc` and returns the new register;
// no inversion, so calls chain. Carry-less-multiply folding (crc32_clmul.h)
// where the CPU has it, the table method elsewhere and for short tails; needs
// no set-up call.
uint32_t crc32(uint32_t crc, const uint8_t* data, uint64_t length);

// crc32(0xFFFFFFFF, data, length).
uint32_t calc_buf_crc(const uint8_t* data, uint64_t length);

// CRC of `size` bytes of the open file from `offset` (size 0: to the end), in
// 64 bits: files and regions of any size. 0 on failure; the file position is
// left where reading ended.
uint32_t calc_img_crc(FILE* file, int64_t offset, uint64_t size);

// As above on the file at `path`, opened and closed here. 0 on failure.
uint32_t calc_img_crc(const char* path, int64_t offset, uint64_t size);
