// Digests of the images a burn package names, computed when the package is
// made: the image CRC of the whole file and, for an Android sparse image, of
// the image it expands to, so the burn flow can compare a partition read back
// from the board without expanding anything itself.
#pragma once

#include <cstdint>
#include <string>

struct image_digest {
    uint64_t size = 0;  // bytes of the file
    uint32_t crc = 0;   // image CRC (CRC-32/JAMCRC) of the whole file
    bool sparse = false;
    uint64_t expanded_size = 0;  // sparse: blocks x block size
    uint32_t expanded_crc = 0;   // sparse: CRC of the expanded image, don't-care blocks as zeros
    bool dont_care = false;      // sparse: some blocks are left as the partition holds them
};

// Reads the file in pieces (memory stays flat for any size). Returns false
// and a reason for an unreadable file or a damaged sparse image.
bool compute_image_digest(const std::string& path, image_digest& digest, std::string& error);
