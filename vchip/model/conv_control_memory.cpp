// Memory through control transfers: 0x01 OUT writes the data stage, 0x02 IN
// reads; the address is wValue << 16 | wIndex.
#include "model/chip.h"

namespace vchip {

namespace {

constexpr uint8_t kRequestWriteMemory = 0x01;
constexpr uint8_t kRequestReadMemory = 0x02;

// wValue is the upper half: 0xFF80 with wIndex 0x0010 gives 0xFF800010. The cast comes before the
// shift because a uint16_t promotes to signed int, where a value of 0x8000 or more would be
// shifted into the sign bit.
uint32_t AddressOf(const ControlSetup& setup) {
    return static_cast<uint32_t>(setup.value) << 16 | setup.index;
}

class ControlMemoryConversation : public Conversation {
public:
    const char* Name() const override { return "control-memory"; }
    bool Handles(const Chip&, const ControlSetup& setup) const override {
        return (setup.request == kRequestWriteMemory && !setup.IsIn()) ||
               (setup.request == kRequestReadMemory && setup.IsIn());
    }
    Outcome Control(Chip& chip, const ControlSetup& setup, std::span<const uint8_t> out) override {
        if (setup.request == kRequestWriteMemory) {
            chip.memory().Write(AddressOf(setup), out);
            return Outcome::Out(static_cast<uint32_t>(out.size()));
        }
        // wLength alone sets the size of the reply, so a zero length returns an empty data stage.
        std::vector<uint8_t> bytes(setup.length);
        chip.memory().Read(AddressOf(setup), bytes);
        return Outcome::In(std::move(bytes));
    }
};

}  // namespace

std::unique_ptr<Conversation> MakeControlMemoryConversation() {
    return std::make_unique<ControlMemoryConversation>();
}

}  // namespace vchip
