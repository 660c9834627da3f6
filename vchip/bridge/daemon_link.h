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

}  // namespace vchip::bridge
