/*
 * Decides which injected fault, if any, applies to a control request, a bulk URB or a named event.
 * Each rule carries its own count of matching occasions, so a lookup changes state and must be
 * made once per occasion. The vanish check keeps no count and goes by the total its caller passes
 * in.
 */
#include "model/fault_plan.h"

namespace vchip {

namespace {

// "reply" and "no_nul" belong to bulk when they name an endpoint and to control otherwise, so no
// rule is counted on both sides.
bool IsControlRule(const FaultRule& rule) {
    if (rule.kind == "control_error" || rule.kind == "control_stall") return true;
    return (rule.kind == "reply" || rule.kind == "no_nul") && !rule.endpoint;
}

bool IsBulkRule(const FaultRule& rule) {
    if (rule.kind == "bulk_error" || rule.kind == "bulk_missing" || rule.kind == "bulk_short") return true;
    return (rule.kind == "reply" || rule.kind == "no_nul") && rule.endpoint;
}

}  // namespace

FaultPlan::FaultPlan(std::vector<FaultRule> rules) {
    for (auto& rule : rules) Add(std::move(rule));
}

void FaultPlan::Add(FaultRule rule) { rules_.push_back(Armed{std::move(rule), 0}); }

// With occurrence 3 and count 2, matches 3 and 4 fire and 5 does not, as 5 < 3 + 2 is false. A
// count of 0 never fires; a negative one never ends.
bool FaultPlan::Fires(Armed& armed) {
    ++armed.seen;
    const auto& rule = armed.rule;
    if (armed.seen < rule.occurrence) return false;
    return rule.count < 0 || armed.seen < rule.occurrence + static_cast<uint64_t>(rule.count);
}

const FaultRule* FaultPlan::OnControl(uint8_t request) {
    const FaultRule* firing = nullptr;
    for (auto& armed : rules_) {
        if (!IsControlRule(armed.rule)) continue;
        if (armed.rule.request && *armed.rule.request != request) continue;
        // Fires stays left of the && so that later rules are counted even when an earlier one has
        // been chosen.
        if (Fires(armed) && !firing) firing = &armed.rule;
    }
    return firing;
}

const FaultRule* FaultPlan::OnBulk(uint8_t endpoint) {
    const FaultRule* firing = nullptr;
    for (auto& armed : rules_) {
        if (!IsBulkRule(armed.rule)) continue;
        if (armed.rule.endpoint && *armed.rule.endpoint != endpoint) continue;
        if (Fires(armed) && !firing) firing = &armed.rule;
    }
    return firing;
}

const FaultRule* FaultPlan::OnEvent(const std::string& kind, uint8_t request) {
    const FaultRule* firing = nullptr;
    for (auto& armed : rules_) {
        if (armed.rule.kind != kind) continue;
        if (armed.rule.request && *armed.rule.request != request) continue;
        if (Fires(armed) && !firing) firing = &armed.rule;
    }
    return firing;
}

bool FaultPlan::ShouldVanish(uint64_t requests_served) const {
    for (const auto& armed : rules_)
        if (armed.rule.kind == "vanish" && requests_served >= armed.rule.after) return true;
    return false;
}

}  // namespace vchip
