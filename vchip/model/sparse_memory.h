// Chip memory as a map of 4 KiB pages: only pages that were written or
// preloaded take room; everything else reads as zero.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>

namespace vchip {

class SparseMemory {
public:
    static constexpr uint32_t kPageSize = 4096;

    // Addresses wrap at 4 GiB, as a 32-bit address bus does.
    void Write(uint32_t address, std::span<const uint8_t> bytes);
    void Read(uint32_t address, std::span<uint8_t> bytes) const;
    size_t PageCount() const { return pages_.size(); }

private:
    using Page = std::array<uint8_t, kPageSize>;
    std::unordered_map<uint32_t, std::unique_ptr<Page>> pages_;
};

}  // namespace vchip
