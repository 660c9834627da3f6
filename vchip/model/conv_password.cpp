// Chip password (0x35 OUT in the boot ROM): wValue is the low 16 bits of the
// sum of the bytes taken as signed 8-bit values, the data stage the bytes.
// The check passes when both the bytes and the sum match the profile.
#include <cstdint>

#include "model/chip.h"

namespace vchip {

namespace {

constexpr uint8_t kRequestPassword = 0x35;

uint16_t SignedByteSum(std::span<const uint8_t> bytes) {
    int32_t sum = 0;
    for (uint8_t byte : bytes) sum += static_cast<int8_t>(byte);
    return static_cast<uint16_t>(sum);
}

class PasswordConversation : public Conversation {
public:
    const char* Name() const override { return "password"; }
    bool Handles(const Chip& chip, const ControlSetup& setup) const override {
        return chip.stage() == Stage::Rom && setup.request == kRequestPassword && !setup.IsIn();
    }
    Outcome Control(Chip& chip, const ControlSetup& setup, std::span<const uint8_t> out) override {
        const auto& expected = chip.profile().password;
        const bool bytes_match = expected && std::equal(out.begin(), out.end(), expected->begin(), expected->end());
        chip.set_password_passed(bytes_match && setup.value == SignedByteSum(out));
        return Outcome::Out(static_cast<uint32_t>(out.size()));
    }
};

}  // namespace

std::unique_ptr<Conversation> MakePasswordConversation() { return std::make_unique<PasswordConversation>(); }

}  // namespace vchip
