// Large memory transfers: 0x11 OUT (write) and 0x12 OUT (read) carry a
// 16-byte command (address, length, checksum, sequence number, each LE32);
// wValue is the transfer size and wIndex the number of transfers. The data
// then moves on the bulk endpoints: a write takes `length` bytes from bulk
// OUT into memory, a read streams `length` bytes of memory on bulk IN.
#include <algorithm>
#include <cerrno>

#include "model/chip.h"
#include "model/wire_bytes.h"

namespace vchip {

namespace {

constexpr uint8_t kRequestWriteLarge = 0x11;
constexpr uint8_t kRequestReadLarge = 0x12;
constexpr size_t kCommandBytes = 16;
// Reads are queued in pieces of this size as the host asks for them, so a
// dump of a large region does not sit in the daemon's memory at once.
constexpr uint32_t kReadPiece = 65536;

class LargeMemoryConversation : public Conversation {
public:
    const char* Name() const override { return "large-memory"; }
    bool Handles(const Chip&, const ControlSetup& setup) const override {
        return (setup.request == kRequestWriteLarge || setup.request == kRequestReadLarge) && !setup.IsIn();
    }
    Outcome Control(Chip& chip, const ControlSetup& setup, std::span<const uint8_t> out) override {
        if (out.size() < kCommandBytes) return Outcome::Fail(EPIPE);
        address_ = LoadLe32(out.data());
        remaining_ = LoadLe32(out.data() + 4);
        writing_ = setup.request == kRequestWriteLarge;
        chip.ClearInQueue();
        chip.EngageBulk(this);
        return Outcome::Out(static_cast<uint32_t>(out.size()));
    }
    Outcome BulkOut(Chip& chip, std::span<const uint8_t> data) override {
        if (!writing_ || remaining_ == 0) return Outcome::Never();
        const auto taken = static_cast<uint32_t>(std::min<size_t>(data.size(), remaining_));
        chip.memory().Write(address_, data.first(taken));
        address_ += taken;
        remaining_ -= taken;
        return Outcome::Out(taken);
    }
    void BeforeBulkIn(Chip& chip, uint32_t) override {
        if (writing_ || remaining_ == 0) return;
        const uint32_t piece = std::min(remaining_, kReadPiece);
        std::vector<uint8_t> bytes(piece);
        chip.memory().Read(address_, bytes);
        address_ += piece;
        remaining_ -= piece;
        chip.QueueIn(std::move(bytes), remaining_ == 0);
    }

private:
    bool writing_ = false;
    uint32_t address_ = 0;
    uint32_t remaining_ = 0;
};

}  // namespace

std::unique_ptr<Conversation> MakeLargeMemoryConversation() {
    return std::make_unique<LargeMemoryConversation>();
}

}  // namespace vchip
