// The one place the driver and the server thread meet: the driver publishes
// a whole view (a pointer swap under a mutex, never a wait on a viewer);
// viewers wait for a version newer than the one they sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "station_view.h"

class page_feed {
public:
    // Called by the driver: replaces the view and wakes the viewers.
    void publish(station_view view);

    // The latest view and its version (0 and null before the first publish).
    std::shared_ptr<const station_view> latest(uint64_t& version) const;

    // Waits until a version newer than `seen` is published, `limit` passes
    // or the feed is closed; then gives the latest view and its version.
    std::shared_ptr<const station_view> wait_newer(uint64_t seen, std::chrono::milliseconds limit, uint64_t& version);

    // Waits out `gap` unless the feed is closed first; false when closed.
    bool pause(std::chrono::milliseconds gap);

    // Ends every wait, for good (the server is stopping).
    void close();
    bool closed() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<const station_view> view_;
    uint64_t version_ = 0;
    bool closed_ = false;
};
