// The bridge's connection to the daemon: one per process, opened on first
// use (again after a fork), one request and its response at a time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "bridge/bridge_wire.h"

namespace vchip::bridge {

struct Answer {
    wire::Response response;
    std::vector<uint8_t> payload;
};

// Sends the request with its payload and waits for the answer. When the
// daemon cannot be reached the answer's result is -ENODEV: the device is gone.
Answer Exchange(const wire::Request& request, std::span<const uint8_t> payload,
                std::span<uint8_t> in_buffer = {});

// Sends a request that gets no answer (Open, Close). Before the process
// ends, a Sync waits until the daemon has handled what was posted.
void Post(const wire::Request& request);

// Sends a BulkBatch request and receives the result of every URB the daemon
// handled; their IN data go straight into `in_buffer` (the whole transfer's
// buffer). When the daemon cannot be reached the one result is -ENODEV.
std::vector<wire::UrbResult> ExchangeBatch(const wire::Request& request, std::span<const uint8_t> payload,
                                           std::span<uint8_t> in_buffer);

}  // namespace vchip::bridge
