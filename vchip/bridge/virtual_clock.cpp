// Replacements of the sleep and clock functions for virtual time.
#include "bridge/virtual_clock.h"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bridge/real_functions.h"

namespace vchip::bridge {

namespace {

constexpr int64_t kNsPerSecond = 1000000000;
// Shared by all threads, so a sleep in one thread moves the clock for the others too. Relaxed
// order is enough because no other data is published through this counter.
std::atomic<int64_t> g_offset_ns{0};

bool ReadSwitch() {
    const char* value = std::getenv("VCHIP_VIRTUAL_TIME");
    return value && std::strcmp(value, "1") == 0;
}

int64_t ToNs(const timespec& time) { return static_cast<int64_t>(time.tv_sec) * kNsPerSecond + time.tv_nsec; }

// 1500000000 becomes 1 s and 500000000 ns. A negative input would leave a negative tv_nsec, which
// is not a valid timespec.
timespec FromNs(int64_t nanoseconds) {
    timespec time{};
    time.tv_sec = static_cast<time_t>(nanoseconds / kNsPerSecond);
    time.tv_nsec = static_cast<long>(nanoseconds % kNsPerSecond);
    return time;
}

// Other clocks, such as the CPU-time ones, keep their real values: a skipped sleep uses no
// processor time.
bool IsWallOrMonotonic(clockid_t clock) {
    switch (clock) {
        case CLOCK_REALTIME:
        case CLOCK_MONOTONIC:
        case CLOCK_MONOTONIC_RAW:
        case CLOCK_REALTIME_COARSE:
        case CLOCK_MONOTONIC_COARSE:
        case CLOCK_BOOTTIME:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool VirtualTimeEnabled() {
    static const bool enabled = ReadSwitch();
    return enabled;
}

int64_t VirtualOffsetNs() { return g_offset_ns.load(std::memory_order_relaxed); }

// Ignores zero and negative amounts, so the offset never shrinks; an absolute deadline that has
// already passed arrives here as a negative wait.
void AdvanceVirtualTime(int64_t nanoseconds) {
    if (nanoseconds > 0) g_offset_ns.fetch_add(nanoseconds, std::memory_order_relaxed);
}

// Goes through Real() because the replaced clock_gettime would already include the offset, and
// callers that add it themselves would count it twice.
timespec RealClock(clockid_t clock) {
    timespec now{};
    Real().clock_gettime(clock, &now);
    return now;
}

void WaitFor(int64_t nanoseconds) {
    if (nanoseconds <= 0) return;
    if (VirtualTimeEnabled()) {
        AdvanceVirtualTime(nanoseconds);
        return;
    }
    timespec remaining = FromNs(nanoseconds);
    // An interrupted nanosleep stores the unslept rest in its second argument, so passing the same
    // variable twice resumes the wait instead of starting it over.
    while (Real().nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

}  // namespace vchip::bridge

using namespace vchip::bridge;

extern "C" {

int nanosleep(const timespec* request, timespec* remaining) {
    if (!VirtualTimeEnabled()) return Real().nanosleep(request, remaining);
    if (!request || request->tv_nsec < 0 || request->tv_nsec >= kNsPerSecond || request->tv_sec < 0) {
        errno = EINVAL;
        return -1;
    }
    AdvanceVirtualTime(ToNs(*request));
    if (remaining) *remaining = timespec{};
    return 0;
}

// Unlike nanosleep, this reports an error as its return value and leaves errno alone, hence the
// plain EINVAL below.
int clock_nanosleep(clockid_t clock, int flags, const timespec* request, timespec* remaining) {
    if (!VirtualTimeEnabled() || !IsWallOrMonotonic(clock))
        return Real().clock_nanosleep(clock, flags, request, remaining);
    if (!request || request->tv_nsec < 0 || request->tv_nsec >= kNsPerSecond) return EINVAL;
    int64_t wait = ToNs(*request);
    // An absolute deadline is on the program's shifted clock, so the offset counts as time already
    // passed: deadline 105 s, real clock 100 s and offset 3 s leave a wait of 2 s.
    if (flags & TIMER_ABSTIME) wait -= ToNs(RealClock(clock)) + VirtualOffsetNs();
    AdvanceVirtualTime(wait);
    if (remaining && !(flags & TIMER_ABSTIME)) *remaining = timespec{};
    return 0;
}

int usleep(useconds_t microseconds) {
    if (!VirtualTimeEnabled()) return Real().usleep(microseconds);
    AdvanceVirtualTime(static_cast<int64_t>(microseconds) * 1000);
    return 0;
}

unsigned int sleep(unsigned int seconds) {
    if (!VirtualTimeEnabled()) return Real().sleep(seconds);
    AdvanceVirtualTime(static_cast<int64_t>(seconds) * kNsPerSecond);
    // Zero means no seconds were left unslept.
    return 0;
}

int clock_gettime(clockid_t clock, timespec* time) {
    const int result = Real().clock_gettime(clock, time);
    // Adjusts only after the real call succeeded, since on failure *time may hold nothing usable.
    if (result == 0 && VirtualTimeEnabled() && IsWallOrMonotonic(clock))
        *time = FromNs(ToNs(*time) + VirtualOffsetNs());
    return result;
}

int gettimeofday(struct timeval* time, void* zone) {
    (void)zone;
    // The header declares the argument non-null, yet the system call takes a
    // null one (nothing to fill); read through a volatile so the check stays.
    struct timeval* volatile out = time;
    if (!out) return 0;
    timespec now = RealClock(CLOCK_REALTIME);
    // The offset is added in nanoseconds before the split, so that fractions carry over: 10.7 s
    // plus an offset of 0.5 s gives tv_sec 11 and tv_usec 200000.
    if (VirtualTimeEnabled()) now = FromNs(ToNs(now) + VirtualOffsetNs());
    out->tv_sec = now.tv_sec;
    out->tv_usec = static_cast<suseconds_t>(now.tv_nsec / 1000);
    return 0;
}

time_t time(time_t* out) {
    timespec now = RealClock(CLOCK_REALTIME);
    if (VirtualTimeEnabled()) now = FromNs(ToNs(now) + VirtualOffsetNs());
    // out may be null; the result is returned either way.
    if (out) *out = now.tv_sec;
    return now.tv_sec;
}

}  // extern "C"
