// Bulk commands of the bootloader (0x34 OUT, and 0x35 OUT in the TPL stage,
// 64 bytes of text): the answer comes on bulk IN as 64-byte text records,
// "Continue:34" while busy, then the final reply.
#include "model/chip.h"

namespace vchip {

namespace {

constexpr uint8_t kRequestBulkCommand = 0x34;
constexpr uint8_t kRequestBulkCommand2 = 0x35;
const char* const kBusyReply = "Continue:34 working";

class BulkCommandConversation : public Conversation {
public:
    const char* Name() const override { return "bulk-command"; }
    bool Handles(const Chip& chip, const ControlSetup& setup) const override {
        if (chip.stage() != Stage::Tpl || setup.IsIn()) return false;
        return setup.request == kRequestBulkCommand || setup.request == kRequestBulkCommand2;
    }
    Outcome Control(Chip& chip, const ControlSetup& setup, std::span<const uint8_t> out) override {
        std::string text(out.begin(), out.end());
        text = text.substr(0, text.find('\0'));
        final_reply_ = chip.session().Execute(chip, text, busy_left_);
        busy_forever_ = chip.faults().OnEvent("busy_forever", setup.request) != nullptr;
        pending_ = true;
        chip.ClearInQueue();
        chip.EngageBulk(this);
        return Outcome::Out(static_cast<uint32_t>(out.size()));
    }
    void BeforeBulkIn(Chip& chip, uint32_t) override {
        if (!pending_) return;  // answered: further reads wait for ever
        if (busy_forever_ || busy_left_ > 0) {
            if (busy_left_ > 0) --busy_left_;
            chip.QueueIn(ReplyRecord(kBusyReply));
            return;
        }
        pending_ = false;
        chip.QueueIn(ReplyRecord(final_reply_));
    }

private:
    std::string final_reply_;
    uint32_t busy_left_ = 0;
    bool busy_forever_ = false;
    bool pending_ = false;
};

}  // namespace

std::unique_ptr<Conversation> MakeBulkCommandConversation() { return std::make_unique<BulkCommandConversation>(); }

}  // namespace vchip
