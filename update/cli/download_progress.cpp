/*
 * Turns a running count of moved bytes into percent lines and a closing summary. The constructor
 * fixes how many bytes make one percent and how many must gather before a line appears. Each
 * update adds to the pending bytes and converts them to percent once that threshold is reached,
 * carrying any remainder over.
 */
#include "download_progress.h"

#include <cstdio>
#include <cstring>

#include "ZrvTick.h"

namespace {

// Nothing is printed before this many bytes, however small a percent is.
constexpr uint32_t kMinThreshold = 0x400000;
constexpr uint32_t kMillisecondsPerSecond = 1000;

}  // namespace

DownloadProgressInfo::DownloadProgressInfo(int64_t total, const char* name)
    : total_(total),
      start_percent_(0),
      end_percent_(100),
      span_(end_percent_ - start_percent_),
      current_percent_(start_percent_),
      pending_(0),
      start_time_(0),
      step_(0),
      threshold_(0),
      increment_(0),
      name_{} {
    std::strncpy(name_, name, _PROGRESS_MAX_LEN - 1);
    // Keeps step_ at 1 or more for small totals, since it is a divisor below and in
    // update_progress.
    if (total_ < static_cast<int64_t>(span_)) total_ = span_;
    step_ = static_cast<uint32_t>(total_ / span_);
    threshold_ = step_ > kMinThreshold ? step_ : kMinThreshold;
    // Whole percents per printed line: 100 MiB gives a step of 1 MiB, a threshold of 4 MiB and an
    // increment of 4.
    increment_ = threshold_ / step_;
}

int DownloadProgressInfo::update_progress(uint64_t n) {
    pending_ += n;
    if (pending_ == n && current_percent_ == start_percent_) start_time_ = timeGetTime();
    if (pending_ < threshold_) return 0;
    current_percent_ += static_cast<uint32_t>(pending_ / step_);
    pending_ %= step_;
    std::printf("%s %%%d\r", name_, static_cast<int>(current_percent_));
    std::fflush(stdout);
    if (current_percent_ + increment_ >= end_percent_) {
        std::printf("\b\b\b\b\b\b\b\b\b\r");
        std::printf("[%s]OK:<%li>MB in <%u>Sec\n", name_, static_cast<long>(total_ >> 20),
                    tick_elapsed(start_time_, timeGetTime()) / kMillisecondsPerSecond);
    }
    return 0;
}
