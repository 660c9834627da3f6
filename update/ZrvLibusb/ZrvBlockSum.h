// The 32-bit block sum carried by media command blocks and BL2 trailers.
#pragma once

#include <cstdint>

extern "C" {

// Wrap-around sum of the data read as little-endian 32-bit words; the 1 to 3
// bytes after the last whole word count as one little-endian number. A length
// of 0 or below sums nothing.
uint32_t checksum_64K(void* data, int length);

}
