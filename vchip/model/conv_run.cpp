// Run (0x05 OUT, 4 data bytes: the address with bit 4 of byte 0 set). The run
// is recorded; running the BL2 load address in the boot ROM starts BL2, which
// comes up on USB as a new device.
#include "model/chip.h"
#include "model/wire_bytes.h"

namespace vchip {

namespace {

constexpr uint8_t kRequestRun = 0x05;
constexpr size_t kRunDataBytes = 4;
constexpr uint32_t kRunFlag = 0x10;  // bit 4 of byte 0, set by the host

class RunConversation : public Conversation {
public:
    const char* Name() const override { return "run"; }
    bool Handles(const Chip&, const ControlSetup& setup) const override {
        return setup.request == kRequestRun && !setup.IsIn();
    }
    Outcome Control(Chip& chip, const ControlSetup& setup, std::span<const uint8_t> out) override {
        if (out.size() != kRunDataBytes) return Outcome::Fail(EPIPE);
        // wValue/wIndex carry the address as the host gave it; the data the same with the flag.
        const uint32_t address = static_cast<uint32_t>(setup.value) << 16 | setup.index;
        chip.RecordRun(address);
        const uint32_t data_address = LoadLe32(out.data()) & ~kRunFlag;
        if (chip.stage() == Stage::Rom && (address & ~kRunFlag) == chip.profile().bl2_load_address &&
            data_address == chip.profile().bl2_load_address)
            chip.EnterStage(Stage::Bl2);
        return Outcome::Out(static_cast<uint32_t>(out.size()));
    }
};

}  // namespace

std::unique_ptr<Conversation> MakeRunConversation() { return std::make_unique<RunConversation>(); }

}  // namespace vchip
