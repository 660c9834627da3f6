// BL2's download conversation, led by BL2 from the profile's request script:
// 0x50 OUT asks for the next 512-byte request block (bulk IN), the host
// acknowledges it with a 16-byte status word (bulk OUT); for a data request
// each block is announced by 0x60 OUT (wIndex = length - 1), sent on bulk
// OUT and acknowledged with "OKAY"; a 512-byte "ZRVS" trailer with the
// checksum follows, announced with wIndex 511, and BL2 answers OKAY or FAIL.
// When the host acknowledges the end block, BL2 hands over to the TPL,
// which comes up as a new device.
#include <cstring>

#include "model/block_checksum.h"
#include "model/chip.h"
#include "model/wire_bytes.h"

namespace vchip {

namespace {

constexpr uint8_t kRequestNext = 0x50;
constexpr uint8_t kRequestAnnounce = 0x60;
constexpr size_t kRequestBlockBytes = 512;
constexpr size_t kTrailerBytes = 512;
constexpr uint16_t kTrailerIndex = kTrailerBytes - 1;
constexpr size_t kStatusWordBytes = 16;
constexpr uint8_t kTypeEnd = 1;
constexpr uint8_t kFlagNoChecksum = 0x01;
constexpr uint8_t kFlagUnsupported = 0x80;
// Where a request of the "bl2_past_end" fault points: beyond any FIP image.
constexpr uint32_t kPastEndOffset = 0x7FFFF000;

std::vector<uint8_t> StatusWord(bool okay) {
    std::vector<uint8_t> word(kStatusWordBytes, 0);
    std::memcpy(word.data(), okay ? "OKAY" : "FAIL", 4);
    return word;
}

// BL2's answer to a data block: "OKAY", or the text of a "wrong_ack" fault
// for request 0x60 (default "FAIL"), cut or padded to a status word.
std::vector<uint8_t> BlockVerdict(Chip& chip) {
    const FaultRule* wrong = chip.faults().OnEvent("wrong_ack", kRequestAnnounce);
    if (!wrong) return StatusWord(true);
    std::vector<uint8_t> word = wrong->data.empty() ? StatusWord(false) : wrong->data;
    word.resize(kStatusWordBytes, 0);
    return word;
}

class Bl2Conversation : public Conversation {
public:
    const char* Name() const override { return "bl2"; }
    bool Handles(const Chip& chip, const ControlSetup& setup) const override {
        return chip.stage() == Stage::Bl2 && !setup.IsIn() &&
               (setup.request == kRequestNext || setup.request == kRequestAnnounce);
    }
    Outcome Control(Chip& chip, const ControlSetup& setup, std::span<const uint8_t> out) override {
        chip.EngageBulk(this);
        if (setup.request == kRequestNext) {
            SendNextRequest(chip);
        } else if (phase_ == Phase::Data && data_left_ > 0) {
            block_.clear();
            block_length_ = std::min<uint32_t>(static_cast<uint32_t>(setup.index) + 1, data_left_);
            phase_ = Phase::Block;
        } else if ((phase_ == Phase::Data || phase_ == Phase::Trailer) && setup.index == kTrailerIndex) {
            block_.clear();
            phase_ = Phase::Trailer;
        }
        return Outcome::Out(static_cast<uint32_t>(out.size()));
    }
    Outcome BulkOut(Chip& chip, std::span<const uint8_t> data) override {
        switch (phase_) {
            case Phase::HostStatus:
                return TakeHostStatus(chip, data);
            case Phase::Block: {
                const size_t taken = std::min<size_t>(data.size(), block_length_ - block_.size());
                block_.insert(block_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(taken));
                if (block_.size() == block_length_) {
                    sum_ += BlockChecksum(block_);
                    data_left_ -= block_length_;
                    phase_ = data_left_ > 0 ? Phase::Data : Phase::Trailer;
                    chip.QueueIn(BlockVerdict(chip));
                }
                return Outcome::Out(static_cast<uint32_t>(taken));
            }
            case Phase::Trailer:
                return TakeTrailer(chip, data);
            default:
                return Outcome::Never();
        }
    }

private:
    enum class Phase { Idle, HostStatus, Data, Block, Trailer };

    void SendNextRequest(Chip& chip) {
        const auto& script = chip.profile().bl2_requests;
        current_ = next_ < script.size() ? script[next_] : Bl2EndRequest();
        ++next_;
        if (!current_.seq) current_.seq = static_cast<uint32_t>(next_);
        if (current_.type == 0 && !(current_.flags & kFlagUnsupported) &&
            chip.faults().OnEvent("bl2_past_end", kRequestNext))
            current_.offset = kPastEndOffset;
        std::vector<uint8_t> block(kRequestBlockBytes, 0);
        std::memcpy(block.data(), current_.tag.data(), current_.tag.size());
        StoreLe32(block.data() + 4, *current_.seq);
        StoreLe32(block.data() + 8, current_.size);
        StoreLe32(block.data() + 12, current_.offset);
        block[16] = current_.flags;
        block[17] = current_.type;
        if (current_.raw) {
            // BL2 goes by the block it sent, whatever it holds.
            block = *current_.raw;
            std::vector<uint8_t> fields = block;
            fields.resize(kRequestBlockBytes, 0);
            current_.seq = LoadLe32(fields.data() + 4);
            current_.size = LoadLe32(fields.data() + 8);
            current_.offset = LoadLe32(fields.data() + 12);
            current_.flags = fields[16];
            current_.type = fields[17];
        }
        chip.ClearInQueue();
        chip.QueueIn(std::move(block));
        phase_ = Phase::HostStatus;
    }

    Outcome TakeHostStatus(Chip& chip, std::span<const uint8_t> data) {
        const bool okay = data.size() >= 4 && std::memcmp(data.data(), "OKAY", 4) == 0;
        // A host that acknowledges even a request marked unsupported gets to
        // send its data: the mark is advice to the host.
        const bool download = current_.type == 0;
        phase_ = Phase::Idle;
        if (current_.type == kTypeEnd && okay) {
            chip.EnterStage(Stage::Tpl);  // BL2 hands over; the TPL comes up as a new device
        } else if (download && okay) {
            sum_ = 0;
            data_left_ = current_.size;
            phase_ = data_left_ > 0 ? Phase::Data : Phase::Trailer;
        }
        return Outcome::Out(static_cast<uint32_t>(data.size()));
    }

    Outcome TakeTrailer(Chip& chip, std::span<const uint8_t> data) {
        const size_t taken = std::min(data.size(), kTrailerBytes - block_.size());
        block_.insert(block_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(taken));
        if (block_.size() < kTrailerBytes) return Outcome::Out(static_cast<uint32_t>(taken));
        const uint32_t expected = (current_.flags & kFlagNoChecksum) ? 0 : sum_;
        const bool okay = std::memcmp(block_.data(), "ZRVS", 4) == 0 && LoadLe32(block_.data() + 4) == *current_.seq &&
                          LoadLe32(block_.data() + 8) == expected &&
                          !chip.faults().OnEvent("bad_checksum", kRequestAnnounce);
        nlohmann::json& served = chip.report()["bl2_downloads"];
        if (!served.is_array()) served = nlohmann::json::array();
        served.push_back({{"seq", *current_.seq},
                          {"offset", current_.offset},
                          {"size", current_.size},
                          {"sum", sum_},
                          {"trailer_sum", LoadLe32(block_.data() + 8)},
                          {"okay", okay}});
        chip.QueueIn(StatusWord(okay));
        phase_ = Phase::Idle;
        return Outcome::Out(static_cast<uint32_t>(taken));
    }

    Bl2Request current_;
    size_t next_ = 0;
    Phase phase_ = Phase::Idle;
    uint32_t data_left_ = 0;
    uint32_t block_length_ = 0;
    uint32_t sum_ = 0;
    std::vector<uint8_t> block_;
};

}  // namespace

std::unique_ptr<Conversation> MakeBl2Conversation() { return std::make_unique<Bl2Conversation>(); }

}  // namespace vchip
