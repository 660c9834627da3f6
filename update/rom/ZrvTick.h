// The millisecond tick that times the request layer's waits and the tool's
// progress display: wall-clock milliseconds, kept modulo 2^32.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Seconds x 1000 + microseconds / 1000 of gettimeofday, low 32 bits. It
// follows the system clock: setting the clock moves it.
uint32_t timeGetTime(void);
// The same value as timeGetTime.
uint32_t GetTickCount(void);

#ifdef __cplusplus
}

// Milliseconds from `start` to `now` in unsigned 32-bit arithmetic, right
// across one wrap of the counter.
constexpr uint32_t tick_elapsed(uint32_t start, uint32_t now) { return now - start; }
#endif
