// The memory view on the console.
#include <cstdio>
#include <string>

#include "memory_view.h"
#include "update_cli.h"

extern "C" int _print_memory_view(const void* buffer, uint32_t length, uint32_t address) {
    const std::string text =
        zrv::cli::format_memory_view(static_cast<const uint8_t*>(buffer), length, address);
    // A short write is not reported here; it leaves stdout's error flag set, which main checks
    // before it exits.
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}
