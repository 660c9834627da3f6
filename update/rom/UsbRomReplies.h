// The bootloader's text replies on bulk IN, read as the requests act on them:
// the bulk command's reply ("Continue:34" busy, "success") and the media
// write's acknowledgement ("Continue:32" busy, "OK!!"). A reply shorter than
// its busy prefix is an error whatever it says. Only the first `count` bytes
// are looked at.
#pragma once

#include <stdint.h>

namespace zrv_reply {

enum class BulkReply { Short, Busy, Success, Failed };
enum class MediaAck { Short, Busy, Accepted, Refused };

// `count` is what the read returned (-1 for a failed read: Short).
BulkReply bulk_reply_verdict(const uint8_t* reply, int count);
MediaAck media_ack_verdict(const uint8_t* reply, uint32_t count);

// The length of both busy prefixes (strLenBusy), 11.
inline constexpr int kStrLenBusy = 11;

}  // namespace zrv_reply
