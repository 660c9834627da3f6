// The process-local clock of virtual time. When VCHIP_VIRTUAL_TIME=1, sleeps
// and select time-outs add to an offset instead of waiting, and every clock
// the program reads runs that far ahead of the real one.
#pragma once

#include <cstdint>
#include <ctime>

namespace vchip::bridge {

bool VirtualTimeEnabled();
// Nanoseconds the clocks of this process run ahead of the real ones.
int64_t VirtualOffsetNs();
void AdvanceVirtualTime(int64_t nanoseconds);
// Waits `nanoseconds`: advances the virtual clock, or really sleeps.
void WaitFor(int64_t nanoseconds);
// The real CLOCK_REALTIME / CLOCK_MONOTONIC, bypassing the virtual clock.
timespec RealClock(clockid_t clock);

}  // namespace vchip::bridge
