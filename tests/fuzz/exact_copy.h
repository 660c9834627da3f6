// An exact-size heap copy of a fuzz input. Code under test that takes a length
// gets this copy, so AddressSanitizer reports a read even one byte past the
// input, which any larger buffer would hide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace fuzz {

inline std::unique_ptr<uint8_t[]> ExactCopy(const uint8_t* data, std::size_t size) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
    if (size != 0) std::memcpy(copy.get(), data, size);
    return copy;
}

}  // namespace fuzz
