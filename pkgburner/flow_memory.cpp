// The limited allocator of the flow's Lua state.
#include "flow_memory.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

flow_memory FlowMemory;

void* flow_memory_alloc(void* record, void* block, std::size_t old_size, std::size_t new_size) {
    flow_memory& memory = *static_cast<flow_memory*>(record);
    // For a new block Lua passes a type code in old_size, not a size.
    const std::size_t held = block != nullptr ? old_size : 0;
    if (new_size == 0) {
        std::free(block);
        memory.used -= held;
        return nullptr;
    }
    // Lua relies on a shrinking block never failing; only growth is limited.
    if (new_size > held && memory.limit != 0 && new_size - held > memory.limit - memory.used) {
        memory.refused = true;
        return nullptr;
    }
    void* grown = std::realloc(block, new_size);
    if (grown == nullptr && new_size <= held) return block;  // keep the larger block
    if (grown != nullptr) memory.used = memory.used - held + new_size;
    return grown;
}

std::size_t flow_memory_default_limit() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    return static_cast<std::size_t>(pages) / 2 * static_cast<std::size_t>(page_size);
}

bool flow_memory_parse_limit(const char* text, std::size_t& limit) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long number = std::strtoull(text, &end, 10);
    if (errno != 0) return false;
    unsigned shift = 0;
    if (*end == 'K') shift = 10;
    if (*end == 'M') shift = 20;
    if (*end == 'G') shift = 30;
    if (shift != 0) ++end;
    if (*end != '\0') return false;
    const unsigned long long most = std::numeric_limits<std::size_t>::max() >> shift;
    if (number > most) return false;
    limit = static_cast<std::size_t>(number << shift);
    return true;
}
