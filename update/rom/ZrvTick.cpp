/*
 * Both tick functions share one clock reading, computed in 64 bits before the low 32 are kept.
 */
#include "ZrvTick.h"

#include <sys/time.h>

extern "C" uint32_t timeGetTime(void) {
    timeval now{};
    gettimeofday(&now, nullptr);
    const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_usec) / 1000u;
    return static_cast<uint32_t>(ms);
}

extern "C" uint32_t GetTickCount(void) { return timeGetTime(); }
