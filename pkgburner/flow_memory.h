// The allocator of the flow's Lua state, with a limit: a flow that exhausts
// memory gets Lua's "not enough memory" error, and the run a failure status
// and a message, before the kernel's out-of-memory killer would end it
// without either (memory is overcommitted, so malloc itself rarely fails).
#pragma once

#include <cstddef>

struct flow_memory {
    std::size_t limit = 0;  // bytes the state may hold; 0 for no limit
    std::size_t used = 0;
    bool refused = false;   // an allocation was refused for the limit
};

// The record of the run's Lua state, passed to lua_newstate.
extern flow_memory FlowMemory;

// lua_Alloc over realloc and free that refuses to grow past the limit.
void* flow_memory_alloc(void* record, void* block, std::size_t old_size, std::size_t new_size);

// The environment variable that sets the limit, and the limit without it:
// half the machine's memory.
inline constexpr char kFlowMemoryVariable[] = "PKGBURNER_MEMORY_LIMIT";
std::size_t flow_memory_default_limit();

// Parses a limit: a decimal number of bytes, optionally followed by K, M or G
// (binary multiples); 0 means none. False for anything else.
bool flow_memory_parse_limit(const char* text, std::size_t& limit);
