/*
 * Keeps a per-thread queue of URB answers for the bulk call in progress. BeginBulkCall records the
 * caller's buffer, and the first matching URB sends the whole transfer to the daemon through
 * ExchangeBatch. The results are queued with the buffer slice each belongs to, and later URBs take
 * them from the front in order. EndBulkCall discards whatever is left, so no answer reaches the
 * next call.
 */
#include "bridge/bulk_batch.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <span>

#include "bridge/daemon_link.h"

namespace vchip::bridge {

namespace {

constexpr uint8_t kEndpointIn = 0x80;

struct PendingUrb {
    const uint8_t* buffer = nullptr;
    int length = 0;
    wire::UrbResult result;
};

struct BulkCall {
    bool active = false;
    uint8_t* bytes = nullptr;
    size_t size = 0;
    int timeout = -1;
    bool fetched = false;  // the batch went out for this call
    int fd = -1;
    uint32_t endpoint = 0;
    std::deque<PendingUrb> answers;  // answered by the daemon, not yet submitted by libusb
};

thread_local BulkCall t_call;

// The queue must not be empty on entry.
std::optional<wire::UrbResult> TakeAnswer(int fd, const usbdevfs_urb& urb) {
    const PendingUrb& next = t_call.answers.front();
    if (fd != t_call.fd || urb.endpoint != t_call.endpoint || urb.buffer != next.buffer ||
        urb.buffer_length != next.length) {
        // Not the URB the daemon answered (libusb cut the transfer some other
        // way): ask for this one alone.
        t_call.answers.clear();
        return std::nullopt;
    }
    // Copied out first, because `next` refers to the element that pop_front destroys.
    const wire::UrbResult result = next.result;
    t_call.answers.pop_front();
    return result;
}

}  // namespace

void BeginBulkCall(const void* bytes, int size, int timeout) {
    t_call = BulkCall{};
    t_call.active = true;
    t_call.bytes = static_cast<uint8_t*>(const_cast<void*>(bytes));
    t_call.size = size > 0 ? static_cast<size_t>(size) : 0;
    t_call.timeout = timeout;
}

void EndBulkCall() { t_call = BulkCall{}; }

int BulkCallTimeout() { return t_call.active ? t_call.timeout : -1; }

std::optional<wire::UrbResult> BatchedAnswer(int fd, const wire::Request& request, const usbdevfs_urb& urb) {
    if (!t_call.active) return std::nullopt;
    if (!t_call.answers.empty()) return TakeAnswer(fd, urb);
    // Only the first URB of a transfer that needs several starts a batch.
    if (t_call.fetched || urb.buffer != t_call.bytes || urb.buffer_length <= 0 ||
        static_cast<size_t>(urb.buffer_length) >= t_call.size || t_call.size > wire::kMaxPayload ||
        urb.buffer_length > UINT16_MAX)
        return std::nullopt;
    // Stays set until the call ends, so once the queue is used up or cleared, remaining URBs are
    // asked for alone and the whole transfer is not sent twice.
    t_call.fetched = true;
    const auto piece = static_cast<size_t>(urb.buffer_length);
    wire::Request batch = request;
    batch.type = wire::MessageType::BulkBatch;
    batch.length = static_cast<uint16_t>(piece);
    batch.transfer_length = static_cast<uint32_t>(t_call.size);
    const bool in = (urb.endpoint & kEndpointIn) != 0;
    const std::span<uint8_t> whole(t_call.bytes, t_call.size);
    const std::vector<wire::UrbResult> results =
        in ? ExchangeBatch(batch, {}, whole) : ExchangeBatch(batch, whole, {});
    t_call.fd = fd;
    t_call.endpoint = urb.endpoint;
    for (size_t i = 0; i < results.size(); ++i) {
        // A 40960-byte transfer in 16384-byte pieces gives offsets 0, 16384 and 32768, the last
        // slice being 8192 bytes long.
        const size_t offset = i * piece;
        if (offset >= t_call.size) break;
        t_call.answers.push_back(
            PendingUrb{t_call.bytes + offset, static_cast<int>(std::min(piece, t_call.size - offset)), results[i]});
    }
    // ExchangeBatch returns at least one result even when the link fails, so the queue has a front
    // entry here.
    return TakeAnswer(fd, urb);
}

}  // namespace vchip::bridge
