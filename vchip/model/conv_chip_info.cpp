// Chip-information pages (0x40 IN, wIndex = page): the page bytes of the
// profile, at most 64; a page the profile does not hold stalls the request.
#include <cerrno>

#include "model/chip.h"

namespace vchip {

namespace {

constexpr uint8_t kRequestChipInfo = 0x40;

class ChipInfoConversation : public Conversation {
public:
    const char* Name() const override { return "chip-info"; }
    bool Handles(const Chip&, const ControlSetup& setup) const override {
        return setup.request == kRequestChipInfo && setup.IsIn();
    }
    Outcome Control(Chip& chip, const ControlSetup& setup, std::span<const uint8_t>) override {
        auto found = chip.profile().pages.find(setup.index);
        if (found == chip.profile().pages.end()) return Outcome::Fail(EPIPE);
        return Outcome::In(found->second);
    }
};

}  // namespace

std::unique_ptr<Conversation> MakeChipInfoConversation() { return std::make_unique<ChipInfoConversation>(); }

}  // namespace vchip
