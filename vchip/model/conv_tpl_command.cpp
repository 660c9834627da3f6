// Bootloader text commands (0x30 OUT, 64 bytes of text) and the status read
// (0x31 IN, a 64-byte text record), in the TPL stage.
#include "model/chip.h"

namespace vchip {

namespace {

constexpr uint8_t kRequestTplCommand = 0x30;
constexpr uint8_t kRequestTplStatus = 0x31;

std::string TextOf(std::span<const uint8_t> bytes) {
    std::string text(bytes.begin(), bytes.end());
    // Without a NUL, find returns npos and substr keeps the whole text, so a command that fills
    // the data stage needs no terminator.
    return text.substr(0, text.find('\0'));
}

class TplCommandConversation : public Conversation {
public:
    const char* Name() const override { return "tpl-command"; }
    bool Handles(const Chip& chip, const ControlSetup& setup) const override {
        if (chip.stage() != Stage::Tpl) return false;
        return (setup.request == kRequestTplCommand && !setup.IsIn()) ||
               (setup.request == kRequestTplStatus && setup.IsIn());
    }
    Outcome Control(Chip& chip, const ControlSetup& setup, std::span<const uint8_t> out) override {
        if (setup.request == kRequestTplStatus) {
            std::vector<uint8_t> reply = ReplyRecord(chip.session().status);
            // The answer has kReplyRecordBytes bytes whatever ReplyRecord returned: resize pads
            // with zeros or cuts. wLength plays no part here.
            reply.resize(kReplyRecordBytes);
            return Outcome::In(std::move(reply));
        }
        // Execute wants somewhere to put a busy count, and this path does not read it back. The
        // data stage is accepted in full whatever the command led to.
        uint32_t busy = 0;
        chip.session().Execute(chip, TextOf(out), busy);
        return Outcome::Out(static_cast<uint32_t>(out.size()));
    }
};

}  // namespace

std::unique_ptr<Conversation> MakeTplCommandConversation() { return std::make_unique<TplCommandConversation>(); }

}  // namespace vchip
