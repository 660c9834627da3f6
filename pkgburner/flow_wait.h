// Waiting on a file from the flow: the burn flow waits for a board to come
// back on its port after a stage change, which shows as a new `devnum` in
// the port's sysfs entry. A folder that reports changes (inotify) wakes the
// wait at once; sysfs reports none, so there the file is read every
// kPollSliceMs. Both ways are bounded by a count as well as by the clock, so
// a clock that does not move (virtual time) cannot hold a wait for ever.
#pragma once

#include <lua.hpp>

#include <optional>
#include <string>

// Milliseconds between two reads where no change is reported (sysfs).
inline constexpr int kFlowWaitPollSliceMs = 10;
// Longest wait one call takes (the flow waits in slices and counts them).
inline constexpr int kFlowWaitMostMs = 10000;

struct flow_wait_result {
    std::optional<std::string> text;  // what the file holds at the end (nullopt: missing)
    bool changed = false;             // it differs from what the caller knew
    bool events = false;              // the wait was woken by change reports (not a timed poll)
};

// Waits until `path` holds something other than `known` (nullopt: the file
// is missing), at most `milliseconds` (0 to kFlowWaitMostMs). A signal ends
// the wait early, so a stop request is seen at once.
flow_wait_result flow_wait_file_change(const std::string& path, const std::optional<std::string>& known,
                                       int milliseconds);

// Seconds of a monotonic clock.
double flow_wait_clock();

extern "C" {

// wait_file_change(path, known, milliseconds): the file's text once it
// differs from `known` (nil: missing), or what it holds when the time is up;
// nil when it is missing then. A second result: true when it changed.
int c_wait_file_change(lua_State* L);

// monotonic_clock(): seconds of a monotonic clock, as a float.
int c_monotonic_clock(lua_State* L);

}  // extern "C"
