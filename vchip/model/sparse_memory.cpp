/*
 * Both directions walk the span page by page, turning each address into a page number and an
 * offset, so a transfer may start anywhere and cross pages.
 */
#include "model/sparse_memory.h"

#include <algorithm>
#include <cstring>

namespace vchip {

void SparseMemory::Write(uint32_t address, std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const uint32_t page_number = address / kPageSize;
        const uint32_t offset = address % kPageSize;
        // Stops at the page end: 4 bytes at address 4094 become 2 at the end of page 0 and 2 at
        // the start of page 1.
        const size_t piece = std::min<size_t>(kPageSize - offset, bytes.size() - done);
        auto& page = pages_[page_number];
        // Zeroed on creation, so the bytes around a partial write still read as zero.
        if (!page) page = std::make_unique<Page>(Page{});
        std::memcpy(page->data() + offset, bytes.data() + done, piece);
        done += piece;
        address += static_cast<uint32_t>(piece);
    }
}

void SparseMemory::Read(uint32_t address, std::span<uint8_t> bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
        const uint32_t page_number = address / kPageSize;
        const uint32_t offset = address % kPageSize;
        const size_t piece = std::min<size_t>(kPageSize - offset, bytes.size() - done);
        // Uses find because operator[] would add an entry for a page that was merely read.
        auto found = pages_.find(page_number);
        if (found == pages_.end())
            std::memset(bytes.data() + done, 0, piece);
        else
            std::memcpy(bytes.data() + done, found->second->data() + offset, piece);
        done += piece;
        address += static_cast<uint32_t>(piece);
    }
}

}  // namespace vchip
