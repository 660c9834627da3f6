/*
 * Hands immutable snapshots from one publisher to many waiting viewers. Each publish swaps a
 * shared pointer and raises the version under the mutex, then wakes all waiters, so a slow viewer
 * keeps its old snapshot alive without delaying the next.
 */
#include "page_feed.h"

void page_feed::publish(station_view view) {
    auto next = std::make_shared<const station_view>(std::move(view));
    std::shared_ptr<const station_view> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old.swap(view_);
        view_ = std::move(next);
        ++version_;
    }
    changed_.notify_all();
    // `old` is freed here, outside the lock (a viewer may still hold it).
}

std::shared_ptr<const station_view> page_feed::latest(uint64_t& version) const {
    std::lock_guard<std::mutex> lock(mutex_);
    version = version_;
    return view_;
}

std::shared_ptr<const station_view> page_feed::wait_newer(uint64_t seen, std::chrono::milliseconds limit,
                                                          uint64_t& version) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A time-out returns the unchanged version, so callers compare it with seen.
    changed_.wait_for(lock, limit, [&] { return closed_ || version_ > seen; });
    version = version_;
    return view_;
}

bool page_feed::pause(std::chrono::milliseconds gap) {
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for returns the predicate's value, so a publish wakes this wait without ending it.
    return !changed_.wait_for(lock, gap, [&] { return closed_; });
}

void page_feed::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

bool page_feed::closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}
