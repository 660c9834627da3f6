// Identify (request 0x20, IN): up to 8 bytes, version and stage. In the boot
// ROM, bytes 4 and 5 tell whether a password is needed and has passed.
#include "model/chip.h"

namespace vchip {

namespace {

constexpr uint8_t kRequestIdentify = 0x20;
constexpr size_t kIdentifyMaxBytes = 8;
constexpr size_t kPasswordNeededByte = 4;
constexpr size_t kPasswordPassedByte = 5;

class IdentifyConversation : public Conversation {
public:
    const char* Name() const override { return "identify"; }
    bool Handles(const Chip&, const ControlSetup& setup) const override {
        return setup.request == kRequestIdentify && setup.IsIn();
    }
    Outcome Control(Chip& chip, const ControlSetup& setup, std::span<const uint8_t>) override {
        std::vector<uint8_t> reply = chip.profile().identify[static_cast<int>(chip.stage())];
        if (chip.stage() == Stage::Rom && reply.size() > kPasswordPassedByte) {
            reply[kPasswordNeededByte] = chip.profile().password ? 1 : 0;
            reply[kPasswordPassedByte] = chip.password_passed() ? 1 : 0;
        }
        if (reply.size() > kIdentifyMaxBytes) reply.resize(kIdentifyMaxBytes);
        if (reply.size() > setup.length) reply.resize(setup.length);
        return Outcome::In(std::move(reply));
    }
};

}  // namespace

std::unique_ptr<Conversation> MakeIdentifyConversation() { return std::make_unique<IdentifyConversation>(); }

}  // namespace vchip
