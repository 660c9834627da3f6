// How long to look for an answer without sleeping before blocking for it.
//
// A process that sleeps for its peer's answer is woken tens of microseconds
// after the answer is sent when the processors idle (a virtual machine's idle
// processor is halted, and waking it costs far more than the peer's work), so
// looking without sleeping pays. It pays only while the spin takes no
// processor from anyone: on a busy machine the spinner holds the very CPU
// that the process it waits for needs. A wait therefore spins only while
// every runnable task has a processor of its own (the kernel's count of
// runnable tasks, the spinner and its peer included, against the processors
// this process may use), checks that again as it spins, and spins at most
// kCeilingNs. Otherwise it blocks at once, as a plain socket would.
// Spins that run out (a peer slow for reasons that count does not show) halve
// the bound down to none; an answer found while spinning restores it, and
// every kProbeEvery-th wait without spin tries the whole bound again.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace vchip {

class AdaptiveSpin {
public:
    static constexpr int64_t kCeilingNs = 200'000;
    static constexpr int64_t kFloorNs = 20'000;
    static constexpr uint32_t kProbeEvery = 8;
    // A look at the machine is trusted this long between waits, and a
    // third of it within a spin. A busy machine stays busy for a while: that
    // finding is trusted longer, so waits that will block anyway do not each
    // pay for reading /proc/loadavg.
    static constexpr int64_t kSampleNs = 60'000;
    static constexpr int64_t kBusySampleNs = 1'000'000;

    // Starts a wait at `now_ns` (monotonic): true when it may spin.
    bool Begin(int64_t now_ns) {
        int64_t budget = budget_ns_;
        if (budget == 0 && ++waits_without_spin_ % kProbeEvery == 0) budget = kCeilingNs;
        if (budget == 0) return false;
        if (now_ns - sampled_ns_ >= (free_ ? kSampleNs : kBusySampleNs)) Sample(now_ns);
        deadline_ns_ = now_ns + budget;
        return free_;
    }

    // The answer came while spinning.
    void Hit() {
        budget_ns_ = kCeilingNs;
        waits_without_spin_ = 0;
    }

    // The spin ran out of time (not: was stopped because the machine got busy).
    void Miss() {
        budget_ns_ /= 2;
        if (budget_ns_ < kFloorNs) budget_ns_ = 0;
    }

    // Whether the last spin ended by running out of time.
    bool RanOut(int64_t now_ns) const { return now_ns >= deadline_ns_; }

    // Whether the spin may go on at `now_ns`.
    bool Continue(int64_t now_ns) {
        if (now_ns >= deadline_ns_) return false;
        if (now_ns - sampled_ns_ >= kSampleNs / 3) Sample(now_ns);
        return free_;
    }

private:
    void Sample(int64_t now_ns) {
        sampled_ns_ = now_ns;
        const long running = RunnableTasks();
        free_ = running > 0 && running <= Processors();
    }

    // The fourth field of /proc/loadavg, "runnable/all"; -1 when unreadable.
    // Raw system calls: the usbfs bridge replaces open() and close() in the
    // process it runs in.
    static long RunnableTasks() {
        const long fd = ::syscall(SYS_openat, AT_FDCWD, "/proc/loadavg", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return -1;
        char text[128];
        const ssize_t got = ::read(static_cast<int>(fd), text, sizeof(text) - 1);
        ::syscall(SYS_close, fd);
        if (got <= 0) return -1;
        text[got] = '\0';
        const char* cursor = text;
        for (int field = 0; field < 3; ++field) {
            while (*cursor && *cursor != ' ') ++cursor;
            while (*cursor == ' ') ++cursor;
        }
        char* end = nullptr;
        const long running = std::strtol(cursor, &end, 10);
        return end != cursor && *end == '/' ? running : -1;
    }

    static long Processors() {
        static const long count = [] {
            cpu_set_t set;
            CPU_ZERO(&set);
            if (::sched_getaffinity(0, sizeof(set), &set) == 0) return static_cast<long>(CPU_COUNT(&set));
            return ::sysconf(_SC_NPROCESSORS_ONLN);
        }();
        return count;
    }

    int64_t budget_ns_ = kCeilingNs;
    uint32_t waits_without_spin_ = 0;
    int64_t sampled_ns_ = INT64_MIN / 2;
    int64_t deadline_ns_ = 0;
    bool free_ = false;
};

}  // namespace vchip
