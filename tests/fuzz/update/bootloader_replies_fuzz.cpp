// Fuzz entry for the bootloader's text replies. The first input byte picks
// the reply, the rest is what the device sent:
//   0: the 64-byte status reply (zero-filled or cut to 64 bytes);
//   1: a bulk command reply of up to 512 bytes ("Continue:34", "success");
//   2: a media write acknowledgement of up to 256 bytes ("Continue:32", "OK!!").
// Each reader gets an exact-size copy of the bytes received, so a look past
// them is reported, and its verdict is checked against the reply's prefix.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "UsbRomReplies.h"
#include "exact_copy.h"
#include "fuzz_check.h"
#include "status_reply.h"

namespace {

using fuzz::Require;

constexpr std::size_t kBulkReplyMax = 512;
constexpr std::size_t kMediaReplyMax = 256;

bool begins_with(const uint8_t* data, std::size_t size, const char* prefix) {
    const std::size_t length = std::strlen(prefix);
    return size >= length && std::memcmp(data, prefix, length) == 0;
}

void check_status_reply(const uint8_t* data, std::size_t size) {
    std::vector<uint8_t> reply(zrv::cli::kStatusReplySize, 0);
    std::memcpy(reply.data(), data, size < reply.size() ? size : reply.size());
    const auto exact = fuzz::ExactCopy(reply.data(), reply.size());
    Require(zrv::cli::status_reply_succeeded(exact.get()) ==
                begins_with(reply.data(), reply.size(), "success"),
            "success is told by the first 7 bytes");
    const std::string text = zrv::cli::status_reply_text(exact.get());
    Require(text.size() <= zrv::cli::kStatusReplySize, "the text stays within the reply");
    Require(text.find('\0') == std::string::npos, "the text ends at the first NUL");
    Require(std::memcmp(text.data(), reply.data(), text.size()) == 0, "the text is the reply's start");
}

void check_bulk_reply(const uint8_t* data, std::size_t size) {
    if (size > kBulkReplyMax) return;
    const auto exact = fuzz::ExactCopy(data, size);
    const int count = static_cast<int>(size);
    const zrv_reply::BulkReply verdict = zrv_reply::bulk_reply_verdict(exact.get(), count);
    using zrv_reply::BulkReply;
    const BulkReply expected = count < zrv_reply::kStrLenBusy         ? BulkReply::Short
                               : begins_with(data, size, "Continue:34") ? BulkReply::Busy
                               : begins_with(data, size, "success")     ? BulkReply::Success
                                                                        : BulkReply::Failed;
    Require(verdict == expected, "the bulk reply's verdict follows its prefix");
    Require(zrv_reply::bulk_reply_verdict(exact.get(), -1) == BulkReply::Short,
            "a failed read is a short reply");
}

void check_media_ack(const uint8_t* data, std::size_t size) {
    if (size > kMediaReplyMax) return;
    const auto exact = fuzz::ExactCopy(data, size);
    const auto count = static_cast<uint32_t>(size);
    using zrv_reply::MediaAck;
    const MediaAck expected = size < static_cast<std::size_t>(zrv_reply::kStrLenBusy) ? MediaAck::Short
                              : begins_with(data, size, "Continue:32")                ? MediaAck::Busy
                              : begins_with(data, size, "OK!!")                       ? MediaAck::Accepted
                                                                                      : MediaAck::Refused;
    Require(zrv_reply::media_ack_verdict(exact.get(), count) == expected,
            "the acknowledgement's verdict follows its prefix");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    switch (data[0] % 3) {
        case 0:
            check_status_reply(data + 1, size - 1);
            break;
        case 1:
            check_bulk_reply(data + 1, size - 1);
            break;
        default:
            check_media_ack(data + 1, size - 1);
            break;
    }
    return 0;
}
