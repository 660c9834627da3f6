// Media write (0x32 OUT, a 32-byte command block: attempt, length, block
// sequence << 4, block checksum, then 0xEF 0x00 0x00 0x01). The block's data
// follow on bulk OUT; the bootloader then answers on bulk IN with 64-byte
// records: "Continue:32" while busy, "OK!!" for an accepted block, another
// text for a block to send again. Accepted blocks go to the target that the
// last "download" command named, one after the other.
#include "model/block_checksum.h"
#include "model/chip.h"
#include "model/wire_bytes.h"

namespace vchip {

namespace {

constexpr uint8_t kRequestMediaWrite = 0x32;
constexpr size_t kCommandBytes = 32;
constexpr uint32_t kMaxBlock = 65536;
const char* const kBusyReply = "Continue:32 writing";

class MediaWriteConversation : public Conversation {
public:
    const char* Name() const override { return "media-write"; }
    bool Handles(const Chip& chip, const ControlSetup& setup) const override {
        return chip.stage() == Stage::Tpl && setup.request == kRequestMediaWrite && !setup.IsIn();
    }
    Outcome Control(Chip& chip, const ControlSetup&, std::span<const uint8_t> out) override {
        if (out.size() < kCommandBytes) return Outcome::Fail(EPIPE);
        const uint32_t length = LoadLe32(out.data() + 4);
        if (length == 0 || length > kMaxBlock) return Outcome::Fail(EPIPE);
        block_.clear();
        block_.reserve(length);
        length_ = length;
        sequence_ = LoadLe32(out.data() + 8) >> 4;
        checksum_ = LoadLe32(out.data() + 12);
        acks_.clear();
        chip.ClearInQueue();
        chip.EngageBulk(this);
        return Outcome::Out(static_cast<uint32_t>(out.size()));
    }
    Outcome BulkOut(Chip& chip, std::span<const uint8_t> data) override {
        if (block_.size() >= length_) return Outcome::Never();  // block complete: nothing more is taken
        const size_t taken = std::min<size_t>(data.size(), length_ - block_.size());
        block_.insert(block_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(taken));
        // The checksum and the write of the block wait until the answer is
        // out: the acknowledgement, the next request at the earliest, needs them.
        if (block_.size() == length_) chip.LeaveToSettle(this);
        return Outcome::Out(static_cast<uint32_t>(taken));
    }
    void BeforeBulkIn(Chip& chip, uint32_t) override {
        if (acks_.empty()) return;
        if (acks_.front() == kBusyReply && busy_forever_) {
            chip.QueueIn(ReplyRecord(kBusyReply));
            return;
        }
        chip.QueueIn(ReplyRecord(acks_.front()));
        acks_.erase(acks_.begin());
    }

    void Settle(Chip& chip) override { Finish(chip); }

private:
    void Finish(Chip& chip) {
        const bool checksum_ok = BlockChecksum(block_) == checksum_ &&
                                 !chip.faults().OnEvent("bad_checksum", kRequestMediaWrite);
        std::string verdict = checksum_ok ? chip.session().TakeBlock(chip, sequence_, block_) : "ERR!checksum";
        if (const FaultRule* wrong = chip.faults().OnEvent("wrong_ack", kRequestMediaWrite))
            verdict = wrong->data.empty() ? "ERR!" : std::string(wrong->data.begin(), wrong->data.end());
        busy_forever_ = chip.faults().OnEvent("busy_forever", kRequestMediaWrite) != nullptr;
        for (uint32_t i = 0; i < chip.profile().media_busy; ++i) acks_.push_back(kBusyReply);
        if (busy_forever_) acks_.push_back(kBusyReply);
        acks_.push_back(verdict);
    }

    std::vector<uint8_t> block_;
    uint32_t length_ = 0;
    uint32_t sequence_ = 0;
    uint32_t checksum_ = 0;
    bool busy_forever_ = false;
    std::vector<std::string> acks_;
};

}  // namespace

std::unique_ptr<Conversation> MakeMediaWriteConversation() { return std::make_unique<MediaWriteConversation>(); }

}  // namespace vchip
