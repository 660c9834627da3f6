// Media read (0x33 IN, 16-byte answer; wValue the transfer size B, wIndex
// the number of transfers): the next block of the target that the last
// "upload" command named follows on bulk IN, at most 64 KiB.
#include "model/chip.h"

namespace vchip {

namespace {

constexpr uint8_t kRequestMediaRead = 0x33;
constexpr size_t kAnswerBytes = 16;
constexpr uint32_t kMaxBlock = 65536;
constexpr uint32_t kDefaultTransfer = 4096;  // a transfer size of 0 stands for 4096

class MediaReadConversation : public Conversation {
public:
    const char* Name() const override { return "media-read"; }
    bool Handles(const Chip& chip, const ControlSetup& setup) const override {
        return chip.stage() == Stage::Tpl && setup.request == kRequestMediaRead && setup.IsIn();
    }
    Outcome Control(Chip& chip, const ControlSetup& setup, std::span<const uint8_t>) override {
        chip.ClearInQueue();
        chip.EngageBulk(this);
        BootloaderSession& session = chip.session();
        if (session.upload && session.upload_sent < session.upload->size) {
            const uint64_t asked = static_cast<uint64_t>(setup.value ? setup.value : kDefaultTransfer) * setup.index;
            const uint64_t left = session.upload->size - session.upload_sent;
            const auto length = static_cast<size_t>(std::min<uint64_t>({left, asked, kMaxBlock}));
            std::vector<uint8_t> block(length);
            if (ReadMedia(chip, *session.upload, session.upload_sent, block.data(), block.size())) {
                session.upload_sent += length;
                chip.QueueIn(std::move(block));
            }
        }
        return Outcome::In(std::vector<uint8_t>(kAnswerBytes, 0));
    }
};

}  // namespace

std::unique_ptr<Conversation> MakeMediaReadConversation() { return std::make_unique<MediaReadConversation>(); }

}  // namespace vchip
