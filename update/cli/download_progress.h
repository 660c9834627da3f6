// The progress display of long transfers: a percent line every 4 MiB or every
// percent, whichever is larger, and a completion line with the size and time.
#pragma once

#include <cstdint>

#define _PROGRESS_MAX_LEN 16

class DownloadProgressInfo {
  public:
    // total: bytes of the whole transfer (raised to at least 100); name: the
    // label, up to 15 characters.
    DownloadProgressInfo(int64_t total, const char* name);
    ~DownloadProgressInfo() {}

    // Reports `n` more bytes; prints when a threshold's worth has come.
    // Returns 0.
    int update_progress(uint64_t n);

    uint32_t step() const { return step_; }
    uint32_t threshold() const { return threshold_; }
    uint32_t increment() const { return increment_; }
    uint32_t current_percent() const { return current_percent_; }

  private:
    int64_t total_;
    uint32_t start_percent_;
    uint32_t end_percent_;
    uint32_t span_;
    uint32_t current_percent_;
    uint64_t pending_;
    uint32_t start_time_;
    uint32_t step_;
    uint32_t threshold_;
    uint32_t increment_;
    char name_[_PROGRESS_MAX_LEN];
};
