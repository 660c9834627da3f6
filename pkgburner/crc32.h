// The image CRC: reflected polynomial 0xEDB88320, start value 0xFFFFFFFF, no
// final XOR (CRC-32/JAMCRC). Guards the resource image and is offered to flows.
// A result of 0 is the failure value of the file variants.
#pragma once

#include <cstdint>
#include <cstdio>

// Shared table, rebuilt at the start of every buffer or file computation.
extern uint32_t crc_table[256];

// Fills `crc_table`.
void crc32_build_table();

// Feeds `length` bytes into the register `crc` and returns the new register;
// no inversion, so calls chain. The table must have been built.
uint32_t crc32(uint32_t crc, const uint8_t* data, uint32_t length);

// Builds the table and returns crc32(0xFFFFFFFF, data, length).
uint32_t calc_buf_crc(const uint8_t* data, uint32_t length);

// CRC of `size` bytes of the open file from `offset` (size 0: to the end).
// 0 on failure; the file position is left where reading ended.
uint32_t calc_img_crc(FILE* file, int64_t offset, uint32_t size);

// As above on the file at `path`, opened and closed here. 0 on failure.
uint32_t calc_img_crc(const char* path, int64_t offset, uint32_t size);
