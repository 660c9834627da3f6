#include "UsbRomReplies.h"

#include <cstring>

namespace zrv_reply {

namespace {

constexpr char kBulkBusy[] = "Continue:34";
constexpr char kBulkSuccess[] = "success";
constexpr char kMediaBusy[] = "Continue:32";
constexpr char kMediaAccepted[] = "OK!!";

static_assert(sizeof kBulkBusy - 1 == kStrLenBusy && sizeof kMediaBusy - 1 == kStrLenBusy);

// Every prefix is at most kStrLenBusy bytes, and a reply is only read once it
// holds that many.
bool begins_with(const uint8_t* reply, const char* prefix) {
    return std::memcmp(reply, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

BulkReply bulk_reply_verdict(const uint8_t* reply, int count) {
    if (count < kStrLenBusy) return BulkReply::Short;
    if (begins_with(reply, kBulkBusy)) return BulkReply::Busy;
    return begins_with(reply, kBulkSuccess) ? BulkReply::Success : BulkReply::Failed;
}

MediaAck media_ack_verdict(const uint8_t* reply, uint32_t count) {
    if (count < static_cast<uint32_t>(kStrLenBusy)) return MediaAck::Short;
    if (begins_with(reply, kMediaBusy)) return MediaAck::Busy;
    return begins_with(reply, kMediaAccepted) ? MediaAck::Accepted : MediaAck::Refused;
}

}  // namespace zrv_reply
