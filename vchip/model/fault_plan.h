// The faults a chip injects, with the counters that decide when each fires.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/profile.h"

namespace vchip {

class FaultPlan {
public:
    FaultPlan() = default;
    explicit FaultPlan(std::vector<FaultRule> rules);

    void Add(FaultRule rule);
    // Counts one control request with this bRequest against the control
    // rules and returns the first that fires, or null.
    const FaultRule* OnControl(uint8_t request);
    // Counts one bulk URB on this endpoint against the bulk rules.
    const FaultRule* OnBulk(uint8_t endpoint);
    // Counts one event of a conversation-specific kind ("wrong_ack", ...)
    // for the given bRequest; rules that name another request do not count it.
    const FaultRule* OnEvent(const std::string& kind, uint8_t request);
    // True once the chip has served as many requests as a "vanish" rule allows.
    bool ShouldVanish(uint64_t requests_served) const;

private:
    struct Armed {
        FaultRule rule;
        uint64_t seen = 0;
    };
    static bool Fires(Armed& armed);
    std::vector<Armed> rules_;
};

}  // namespace vchip
