/*
 * Reads the raw reply by bounded length, since a full reply carries no NUL.
 */
#include "status_reply.h"

#include <cstring>

namespace zrv::cli {

namespace {

constexpr char kSuccess[] = "success";

}  // namespace

bool status_reply_succeeded(const uint8_t* reply) {
    // Only the prefix counts, without the literal's NUL: "success 1" passes too.
    return std::memcmp(reply, kSuccess, sizeof kSuccess - 1) == 0;
}

std::string status_reply_text(const uint8_t* reply) {
    const char* text = reinterpret_cast<const char*>(reply);
    return std::string(text, strnlen(text, kStatusReplySize));
}

}  // namespace zrv::cli
