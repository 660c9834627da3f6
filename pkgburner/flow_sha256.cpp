/*
 * Hashes a file through the libcrypto function table that libcrypto() returns, and hands the
 * result to Lua. flow_sha256_file opens the file, feeds it piece by piece into one digest context
 * and turns the 32 digest bytes into hex. Each failure leaves through an early return with a
 * reason in `why`, which c_sha256_file passes on as nil plus message.
 */
#include "flow_sha256.h"

#include "libcrypto.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Bytes read per call: large enough that the reads cost little beside the
// hashing, small enough to stay in the CPU's caches.
constexpr std::size_t kPieceSize = 256 * 1024;
constexpr std::size_t kDigestSize = 32;

// Closes the descriptor on whichever return path is taken; a negative one, from a failed open, is
// skipped.
struct closer {
    int fd;
    ~closer() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::optional<std::string> flow_sha256_file(const char* path, std::string& why) {
    const libcrypto_api* api = libcrypto();
    if (api == nullptr) {
        why = "libcrypto cannot be loaded";
        return std::nullopt;
    }
    const closer file{::open(path, O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    // The deleters come from the loaded table, and unique_ptr does not call them for a null
    // pointer, so a failed fetch or allocation can be tested below.
    const std::unique_ptr<EVP_MD, decltype(api->md_free)> md(api->md_fetch(nullptr, "SHA256", nullptr), api->md_free);
    const std::unique_ptr<EVP_MD_CTX, decltype(api->md_ctx_free)> context(api->md_ctx_new(), api->md_ctx_free);
    if (!md || !context || api->digest_init(context.get(), md.get(), nullptr) != 1) {
        why = "libcrypto offers no SHA-256";
        return std::nullopt;
    }
    std::vector<unsigned char> piece(kPieceSize);
    for (;;) {
        const ssize_t got = ::read(file.fd, piece.data(), piece.size());
        // End of file; an empty file stops here at once and still yields the digest of zero bytes.
        if (got == 0) break;
        if (got < 0) {
            // An interrupted read consumed nothing, so repeating it neither skips nor doubles
            // input.
            if (errno == EINTR) continue;
            why = std::strerror(errno);
            return std::nullopt;
        }
        if (api->digest_update(context.get(), piece.data(), static_cast<std::size_t>(got)) != 1) {
            why = "SHA-256 update failed";
            return std::nullopt;
        }
    }
    unsigned char digest[kDigestSize];
    unsigned int length = 0;
    // The loop below reads all 32 bytes, so a digest of another length is refused.
    if (api->digest_final(context.get(), digest, &length) != 1 || length != kDigestSize) {
        why = "SHA-256 final failed";
        return std::nullopt;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * kDigestSize);
    for (const unsigned char byte : digest) {
        // High half first: byte 0xa7 becomes "a7", and 0x05 keeps its leading zero.
        text += kHex[byte >> 4];
        text += kHex[byte & 0xf];
    }
    return text;
}

extern "C" {

int c_sha256_file(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    std::string why;
    const std::optional<std::string> sum = flow_sha256_file(path, why);
    if (!sum) {
        lua_pushnil(L);
        lua_pushlstring(L, why.data(), why.size());
        return 2;
    }
    lua_pushlstring(L, sum->data(), sum->size());
    return 1;
}

}  // extern "C"
