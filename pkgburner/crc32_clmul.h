// The image CRC's register fed by carry-less multiplication: lanes of 128
// bits folded forward over the data, then Barrett reduction (Intel's "Fast
// CRC Computation for Generic Polynomials Using PCLMULQDQ"). Only for CPUs
// that have the instructions: callers check the matching *_available() first.
#pragma once

#include <cstdint>

// Four 128-bit lanes, 64 bytes a step: CPUs with PCLMULQDQ and SSE4.1.
bool crc32_clmul_available();
// Feeds `length` bytes into the register `crc` (no inversion, as crc32()).
// `length` is at least 64 and a multiple of 16.
uint32_t crc32_clmul(uint32_t crc, const uint8_t* data, uint64_t length);

// Four 256-bit lanes, 128 bytes a step, twice the bytes per instruction:
// CPUs with VPCLMULQDQ and AVX2.
bool crc32_clmul_256_available();
// As crc32_clmul; `length` is at least 128 and a multiple of 16.
uint32_t crc32_clmul_256(uint32_t crc, const uint8_t* data, uint64_t length);

// Four 512-bit lanes, 256 bytes a step, twice again: CPUs with VPCLMULQDQ and
// AVX-512F.
bool crc32_clmul_512_available();
// As crc32_clmul; `length` is at least 256 and a multiple of 16.
uint32_t crc32_clmul_512(uint32_t crc, const uint8_t* data, uint64_t length);
