// The device's side of one control request or one bulk URB.
#pragma once

#include <cstdint>
#include <vector>

namespace vchip {

inline constexpr uint8_t kDirectionIn = 0x80;  // bit 7 of bmRequestType / endpoint address

struct ControlSetup {
    uint8_t request_type = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;
    bool IsIn() const { return (request_type & kDirectionIn) != 0; }
};

struct Outcome {
    enum class Kind {
        Complete,  // the transfer finished: `data` returned (IN) or `accepted` bytes taken (OUT)
        Error,     // the transfer failed with `error` (an errno value such as EPIPE)
        Stall,     // the device never answers; the host runs into its time-out
    };
    Kind kind = Kind::Complete;
    int error = 0;
    std::vector<uint8_t> data;
    uint32_t accepted = 0;

    static Outcome In(std::vector<uint8_t> bytes) {
        Outcome outcome;
        outcome.data = std::move(bytes);
        return outcome;
    }
    static Outcome Out(uint32_t accepted_bytes) {
        Outcome outcome;
        outcome.accepted = accepted_bytes;
        return outcome;
    }
    static Outcome Fail(int error_number) {
        Outcome outcome;
        outcome.kind = Kind::Error;
        outcome.error = error_number;
        return outcome;
    }
    static Outcome Never() {
        Outcome outcome;
        outcome.kind = Kind::Stall;
        return outcome;
    }
};

}  // namespace vchip
