// Files that media commands stream: images read block by block, never whole.
#pragma once

#include <cstdint>

namespace zrv::cli {

// Media requests move at most this many bytes each.
constexpr uint32_t kMediaBlock = 65536;

// Size of the regular file at path (64-bit); false when it cannot be opened
// for reading or is not a regular file.
bool image_file_size(const char* path, uint64_t& size);

}  // namespace zrv::cli
