// How long to look for an answer without sleeping before blocking for it.
//
// Waking from a blocking wait on an idle machine costs tens of microseconds,
// far more than the peer takes to answer, so a short spin pays. On a busy
// machine the same spin takes the processor from the very process that is to
// answer. The spin is therefore bounded by time, and the bound adapts: an
// answer found while spinning doubles it (up to the ceiling), a spin that ran
// out quarters it, down to no spin at all. While it is zero, every
// kProbeEvery-th wait spins briefly again, so an idle machine gets the spin
// back soon after the load is gone.
#pragma once

#include <cstdint>

namespace vchip {

class AdaptiveSpin {
public:
    static constexpr int64_t kCeilingNs = 50'000;
    static constexpr int64_t kProbeNs = 4'000;
    static constexpr int64_t kFloorNs = 1'000;
    static constexpr uint32_t kProbeEvery = 32;

    // The spin allowed for the next wait, in nanoseconds (0: block at once).
    int64_t Budget() {
        if (budget_ns_ > 0) return budget_ns_;
        return ++waits_since_spin_ % kProbeEvery == 0 ? kProbeNs : 0;
    }

    // The answer came while spinning.
    void Hit() {
        waits_since_spin_ = 0;
        budget_ns_ = budget_ns_ == 0 ? kProbeNs : budget_ns_ * 2;
        if (budget_ns_ > kCeilingNs) budget_ns_ = kCeilingNs;
    }

    // The spin ran out and the wait blocked.
    void Miss() {
        budget_ns_ /= 4;
        if (budget_ns_ < kFloorNs) budget_ns_ = 0;
    }

private:
    int64_t budget_ns_ = kCeilingNs;
    uint32_t waits_since_spin_ = 0;
};

}  // namespace vchip
