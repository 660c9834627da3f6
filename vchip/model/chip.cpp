/*
 * Carries each host request through one virtual chip and hands back what the device would answer.
 * A request first finishes work left over from the previous one, then is counted and checked
 * against the fault plan, and only then reaches a conversation. Control requests go to the first
 * conversation that accepts them, while bulk OUT goes to whichever one holds the bulk pipe.
 * Replies wait in a queue that bulk IN drains in packets. A stage change during a request only
 * sets flags, and the conversations are replaced once that request has its outcome.
 */
#include "model/chip.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "model/wire_bytes.h"

namespace vchip {

// A conversation that does not override this never completes bulk OUT, so the host sees a device
// that keeps NAKing.
Outcome Conversation::BulkOut(Chip&, std::span<const uint8_t>) { return Outcome::Never(); }
void Conversation::BeforeBulkIn(Chip&, uint32_t) {}
void Conversation::Settle(Chip&) {}

// The initialisers read profile_, not the parameter, which has already been moved from; this
// relies on profile_ being declared first.
Chip::Chip(Profile profile)
    : profile_(std::move(profile)),
      stage_(profile_.stage),
      faults_(profile_.faults),
      conversations_(MakeConversations()) {
    for (const auto& preload : profile_.memory) memory_.Write(preload.address, preload.data);
}

Chip::~Chip() {
    // Must come before the closing loop and while conversations_ still exists, because leftover
    // work runs inside a conversation and may use the partition descriptors.
    Settle();
    for (const auto& [file, fd] : partition_fds_) ::close(fd);
}

int Chip::PartitionDescriptor(const std::string& file) {
    auto found = partition_fds_.find(file);
    if (found != partition_fds_.end()) return found->second;
    // Without O_CREAT a missing file fails instead of appearing empty. Failures are not cached, so
    // the next call tries again.
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) partition_fds_[file] = fd;
    return fd;
}

void Chip::EnterStage(Stage stage) {
    stage_ = stage;
    bulk_owner_ = nullptr;
    ClearInQueue();
    renew_conversations_ = true;
    // A vanish already raised by CountRequest in this request outranks coming back under a new
    // number.
    if (change_ != BusChange::Vanish) change_ = BusChange::Reenumerate;
}

Outcome Chip::Control(const ControlSetup& setup, std::span<const uint8_t> out) {
    Settle();
    Outcome outcome = ControlNow(setup, out);
    RenewConversationsIfDue();
    return outcome;
}

Outcome Chip::BulkOut(uint8_t endpoint, std::span<const uint8_t> data) {
    Settle();
    Outcome outcome = BulkOutNow(endpoint, data);
    RenewConversationsIfDue();
    return outcome;
}

Outcome Chip::BulkIn(uint8_t endpoint, uint32_t length) {
    Settle();
    Outcome outcome = BulkInNow(endpoint, length);
    RenewConversationsIfDue();
    return outcome;
}

void Chip::Settle() {
    // The pointer is cleared before the call, so work that is left again during Settle is kept for
    // the next round and nothing runs twice.
    if (Conversation* owner = std::exchange(unsettled_, nullptr)) owner->Settle(*this);
}

// Memory, run records and the request count survive a reset; the password state, stage,
// conversations and session do not.
void Chip::Reset() {
    Settle();
    password_passed_ = false;
    EnterStage(Stage::Rom);
    RenewConversationsIfDue();
}

void Chip::RenewConversationsIfDue() {
    if (!renew_conversations_) return;
    // Work left by the request just served belongs to a conversation about to be destroyed, so it
    // has to run now. The flag is cleared afterwards, so a stage change made by that work is
    // covered by this same renewal.
    Settle();
    renew_conversations_ = false;
    // EnterStage cleared this too, but the conversation may have engaged the pipe again later in
    // the same request.
    bulk_owner_ = nullptr;
    conversations_ = MakeConversations();
    session_ = BootloaderSession{};
}

BusChange Chip::TakeBusChange() {
    const BusChange change = change_;
    change_ = BusChange::None;
    return change;
}

void Chip::QueueIn(std::vector<uint8_t> message, bool ends_transfer) {
    in_queue_.push_back(InMessage{std::move(message), ends_transfer});
}

void Chip::CountRequest() {
    // Control and bulk requests share this count, and the first request is number 1.
    ++requests_served_;
    if (faults_.ShouldVanish(requests_served_)) change_ = BusChange::Vanish;
}

Outcome Chip::ControlNow(const ControlSetup& setup, std::span<const uint8_t> out) {
    CountRequest();
    const FaultRule* fault = faults_.OnControl(setup.request);
    if (fault && fault->kind == "control_error") return Outcome::Fail(fault->error);
    if (fault && fault->kind == "control_stall") return Outcome::Never();

    Outcome outcome = Outcome::Fail(EPIPE);  // a request nobody knows stalls the pipe
    for (auto& conversation : conversations_) {
        if (conversation->Handles(*this, setup)) {
            outcome = conversation->Control(*this, setup, out);
            break;
        }
    }
    // The conversation has already run, so its state advances even though the host sees a
    // substitute. A "reply" rule also turns a failed or unanswered request into a completed one.
    if (fault && setup.IsIn() && (outcome.kind == Outcome::Kind::Complete || fault->kind == "reply")) {
        outcome.kind = Outcome::Kind::Complete;
        if (fault->kind == "reply") {
            outcome.data = fault->data;
        } else {  // no_nul: the whole buffer filled with text, no terminator
            outcome.data.resize(setup.length);
            // The text repeats to fill the buffer: 3 bytes of data and a length of 8 give indexes
            // 0,1,2,0,1,2,0,1.
            for (size_t i = 0; i < outcome.data.size(); ++i) outcome.data[i] = fault->data[i % fault->data.size()];
        }
        if (outcome.data.size() > setup.length) outcome.data.resize(setup.length);
    }
    if (outcome.kind == Outcome::Kind::Complete) {
        if (setup.IsIn() && outcome.data.size() > setup.length) outcome.data.resize(setup.length);
        if (!setup.IsIn()) outcome.accepted = static_cast<uint32_t>(out.size());
    }
    return outcome;
}

Outcome Chip::ApplyBulkFault(const FaultRule& rule, uint8_t endpoint, uint32_t length,
                             std::span<const uint8_t> data) {
    const bool in = (endpoint & kDirectionIn) != 0;
    if (rule.kind == "bulk_error") return Outcome::Fail(rule.error);
    if (rule.kind == "bulk_missing") return Outcome::Never();
    if (rule.kind == "bulk_short") {
        if (in) {
            // The full reply is taken from the queue before the cut, so a later read cannot
            // recover the tail.
            Outcome outcome = ServeIn(length);
            if (outcome.kind == Outcome::Kind::Complete && outcome.data.size() > rule.length)
                outcome.data.resize(rule.length);  // the rest of the reply is lost
            return outcome;
        }
        // The device takes only the first bytes; the rest is lost.
        const auto kept = static_cast<uint32_t>(std::min<size_t>(rule.length, data.size()));
        if (!bulk_owner_) return Outcome::Out(kept);
        // The owner sees only the kept bytes: with a rule length of 100, a 512-byte write delivers
        // 100 and reports at most 100 accepted.
        Outcome outcome = bulk_owner_->BulkOut(*this, data.first(kept));
        if (outcome.kind == Outcome::Kind::Complete) outcome.accepted = std::min(outcome.accepted, kept);
        return outcome;
    }
    // "reply" / "no_nul" on the IN endpoint: these bytes instead of the queued reply.
    std::vector<uint8_t> bytes;
    if (rule.kind == "reply") {
        bytes = rule.data;
    } else {
        bytes.resize(length);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = rule.data[i % rule.data.size()];
    }
    if (bytes.size() > length) bytes.resize(length);
    return Outcome::In(std::move(bytes));
}

Outcome Chip::BulkOutNow(uint8_t endpoint, std::span<const uint8_t> data) {
    CountRequest();
    if (const FaultRule* fault = faults_.OnBulk(endpoint))
        return ApplyBulkFault(*fault, endpoint, static_cast<uint32_t>(data.size()), data);
    if (!bulk_owner_) return Outcome::Never();  // nobody listens: NAK until the host gives up
    Outcome outcome = bulk_owner_->BulkOut(*this, data);
    if (outcome.kind == Outcome::Kind::Complete && outcome.accepted > data.size())
        outcome.accepted = static_cast<uint32_t>(data.size());
    return outcome;
}

Outcome Chip::BulkInNow(uint8_t endpoint, uint32_t length) {
    CountRequest();
    if (const FaultRule* fault = faults_.OnBulk(endpoint)) return ApplyBulkFault(*fault, endpoint, length, {});
    return ServeIn(length);
}

// Takes packets of up to 512 bytes from the queue until the URB is full or
// the transfer ends (a short packet, or a zero-length packet after a message
// that fills whole packets). With nothing queued the device NAKs.
Outcome Chip::ServeIn(uint32_t length) {
    std::vector<uint8_t> bytes;
    bool ended = false;
    while (bytes.size() < length && !ended) {
        // The owner is told how much room is left and may queue more; if it adds nothing, the read
        // ends with what it has.
        if (in_queue_.empty() && bulk_owner_) bulk_owner_->BeforeBulkIn(*this, length - static_cast<uint32_t>(bytes.size()));
        if (in_queue_.empty()) break;
        InMessage& message = in_queue_.front();
        const size_t packet = std::min<size_t>(kBulkPacketSize, message.bytes.size() - in_offset_);
        if (bytes.size() + packet > length) {
            // A packet larger than the room left: the host controller reports babble.
            in_offset_ += packet;
            if (in_offset_ >= message.bytes.size()) {
                in_queue_.pop_front();
                in_offset_ = 0;
            }
            return Outcome::Fail(EOVERFLOW);
        }
        bytes.insert(bytes.end(), message.bytes.begin() + static_cast<std::ptrdiff_t>(in_offset_),
                     message.bytes.begin() + static_cast<std::ptrdiff_t>(in_offset_ + packet));
        in_offset_ += packet;
        const bool message_done = in_offset_ >= message.bytes.size();
        // A piece of a longer stream must fill whole packets, since a short one ends the transfer
        // whatever its flag says. A 700-byte message leaves as 512 and 188 bytes, and the 188 ends
        // it.
        ended = packet < kBulkPacketSize || (message_done && message.ends_transfer);
        if (message_done) {
            in_queue_.pop_front();
            in_offset_ = 0;
        }
    }
    // An empty message still completes as a zero-length transfer, because it sets ended; only a
    // read that found nothing queued stays unanswered.
    if (bytes.empty() && !ended) return Outcome::Never();
    return Outcome::In(std::move(bytes));
}

std::string Chip::PartitionFile(const std::string& name) const {
    auto found = partition_files_.find(name);
    return found == partition_files_.end() ? std::string() : found->second;
}

// The command list and download count restart with each renewed session, and in_queue counts
// messages, not bytes.
nlohmann::json Chip::Status() const {
    nlohmann::json runs = nlohmann::json::array();
    for (const auto& run : runs_) runs.push_back({{"address", run.address}, {"stage", StageName(run.stage)}});
    return {{"stage", StageName(stage_)},
            {"password_passed", password_passed_},
            {"runs", runs},
            {"memory_pages", memory_.PageCount()},
            {"requests", requests_served_},
            {"in_queue", in_queue_.size()},
            {"tpl_commands", session_.commands},
            {"download_received", session_.download_received},
            {"conversations", report_}};
}

}  // namespace vchip
