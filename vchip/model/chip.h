// One virtual boot-mode chip: its stage, memory, password state and the
// conversations that answer the host. The daemon owns one per profile and
// feeds it every control request and bulk URB addressed to it; the chip
// tells the daemon, through PendingChange(), when it leaves the bus and comes
// back under a new device number (stage change, reset) or vanishes.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "model/bootloader_session.h"
#include "model/conversation.h"
#include "model/fault_plan.h"
#include "model/outcome.h"
#include "model/profile.h"
#include "model/sparse_memory.h"

namespace vchip {

// Full-speed bulk packets of a high-speed device: 512 bytes each.
inline constexpr uint32_t kBulkPacketSize = 512;

struct RunRecord {
    uint32_t address = 0;
    Stage stage = Stage::Rom;
};

enum class BusChange { None, Reenumerate, Vanish };

class Chip {
public:
    explicit Chip(Profile profile);
    ~Chip();
    Chip(const Chip&) = delete;
    Chip& operator=(const Chip&) = delete;

    // The host side: one request in, the device's outcome out.
    Outcome Control(const ControlSetup& setup, std::span<const uint8_t> out);
    Outcome BulkOut(uint8_t endpoint, std::span<const uint8_t> data);
    Outcome BulkIn(uint8_t endpoint, uint32_t length);
    // USB port reset: back to the boot ROM, new device number.
    void Reset();
    // Does the work that a conversation left for after the answer: the
    // daemon calls it once the answer is out, so the host's next steps
    // overlap it; every request to the chip calls it first, so nothing sees
    // the chip before that work is done.
    void Settle();

    // What must happen on the bus after the last request; cleared by the call.
    BusChange TakeBusChange();

    // For the conversations.
    const Profile& profile() const { return profile_; }
    Stage stage() const { return stage_; }
    // Moves to another stage; the chip re-enumerates after the current
    // request, and its conversations and bootloader state start afresh.
    void EnterStage(Stage stage);
    SparseMemory& memory() { return memory_; }
    bool password_passed() const { return password_passed_; }
    void set_password_passed(bool passed) { password_passed_ = passed; }
    void RecordRun(uint32_t address) { runs_.push_back(RunRecord{address, stage_}); }
    FaultPlan& faults() { return faults_; }
    // Takes the bulk pipe for this conversation: later bulk traffic goes to it.
    void EngageBulk(Conversation* owner) { bulk_owner_ = owner; }
    // The conversation has work that no answer of the present request
    // depends on: it runs at the next Settle.
    void LeaveToSettle(Conversation* owner) { unsettled_ = owner; }
    // Queues one IN transfer (a reply message); it leaves in 512-byte packets
    // and ends the host's transfer. A piece of a longer stream
    // (ends_transfer false) runs on into the next piece, which the bulk
    // owner queues from BeforeBulkIn when the queue runs dry.
    void QueueIn(std::vector<uint8_t> message, bool ends_transfer = true);
    void ClearInQueue() { in_queue_.clear(); in_offset_ = 0; }

    BootloaderSession& session() { return session_; }
    // Files that hold the partitions of the profile (set by the daemon).
    void SetPartitionFiles(std::map<std::string, std::string> files) { partition_files_ = std::move(files); }
    std::string PartitionFile(const std::string& name) const;
    // A descriptor of a partition file, opened for reading and writing on
    // first use and kept while the chip lives (a burn writes a block at a
    // time); -1 when it cannot be opened.
    int PartitionDescriptor(const std::string& file);
    // Free-form facts a conversation reports in the chip's status (e.g. BL2 downloads).
    nlohmann::json& report() { return report_; }

    nlohmann::json Status() const;

private:
    Outcome ControlNow(const ControlSetup& setup, std::span<const uint8_t> out);
    Outcome BulkOutNow(uint8_t endpoint, std::span<const uint8_t> data);
    Outcome BulkInNow(uint8_t endpoint, uint32_t length);
    Outcome ServeIn(uint32_t length);
    // Conversations are replaced only between requests: one of them may be
    // the caller of EnterStage.
    void RenewConversationsIfDue();
    Outcome ApplyBulkFault(const FaultRule& rule, uint8_t endpoint, uint32_t length,
                           std::span<const uint8_t> data);
    void CountRequest();

    Profile profile_;
    Stage stage_;
    SparseMemory memory_;
    bool password_passed_ = false;
    std::vector<RunRecord> runs_;
    FaultPlan faults_;
    std::vector<std::unique_ptr<Conversation>> conversations_;
    Conversation* bulk_owner_ = nullptr;
    Conversation* unsettled_ = nullptr;
    struct InMessage {
        std::vector<uint8_t> bytes;
        bool ends_transfer = true;
    };
    std::deque<InMessage> in_queue_;
    size_t in_offset_ = 0;  // bytes of in_queue_.front() already sent
    uint64_t requests_served_ = 0;
    BootloaderSession session_;
    std::map<std::string, std::string> partition_files_;
    std::map<std::string, int> partition_fds_;  // file -> open descriptor
    nlohmann::json report_ = nlohmann::json::object();
    BusChange change_ = BusChange::None;
    bool renew_conversations_ = false;
};

}  // namespace vchip
