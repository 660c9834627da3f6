// AES-128-CBC: the CPU's AES instructions where it has them; otherwise
// libcrypto's EVP interface (loaded only then), whose vector code is constant
// time too; the portable table code only when neither can be had. The
// context keeps the FIPS-197 expanded key, whose first round key is the key.
#include "aes.h"

#include <cstdlib>
#include <cstring>

#include "aes_engine.h"
#include "aes_ni.h"
#include "aes_portable.h"
#include "libcrypto.h"

namespace {

// EVP counts bytes in an int; longer buffers go through in pieces of this size.
constexpr uint64_t kEvpPiece = uint64_t{1} << 30;

// Whole blocks covered by `length`: every block whose first byte lies below it.
uint64_t whole_blocks(uint32_t length) {
    return (static_cast<uint64_t>(length) + kAesBlockSize - 1) / kAesBlockSize * kAesBlockSize;
}

// The cipher, fetched once. Null when it cannot be had.
const EVP_CIPHER* aes_128_cbc(const libcrypto_api& api) {
    static const EVP_CIPHER* const cipher = api.cipher_fetch(nullptr, "AES-128-CBC", nullptr);
    return cipher;
}

// Runs `bytes` (whole blocks) through libcrypto in place, starting from the
// chain value. False when no context can be set up; the buffer is then
// untouched. Freeing the context cleanses its key schedule.
bool evp_cbc(const AES_ctx* ctx, uint8_t* buffer, uint64_t bytes, bool encrypt) {
    const libcrypto_api* api = libcrypto();
    if (api == nullptr) return false;
    const EVP_CIPHER* cipher = aes_128_cbc(*api);
    if (cipher == nullptr) return false;
    EVP_CIPHER_CTX* evp = api->cipher_ctx_new();
    if (evp == nullptr) return false;
    if (api->cipher_init(evp, cipher, nullptr, ctx->round_keys, ctx->chain_value, encrypt ? 1 : 0) != 1 ||
        api->cipher_set_padding(evp, 0) != 1) {
        api->cipher_ctx_free(evp);
        return false;
    }
    for (uint64_t done = 0; done < bytes;) {
        const uint64_t piece = bytes - done < kEvpPiece ? bytes - done : kEvpPiece;
        int written = 0;
        // Whole blocks into a keyed context cannot fail; if libcrypto says
        // otherwise the buffer is half done and no result would be right.
        if (api->cipher_update(evp, buffer + done, &written, buffer + done, static_cast<int>(piece)) != 1 ||
            static_cast<uint64_t>(written) != piece) {
            std::abort();
        }
        done += piece;
    }
    api->cipher_ctx_free(evp);
    return true;
}

}  // namespace

aes_engine aes_engine_in_use() {
    static const aes_engine engine = aes_ni_available() ? aes_engine::aes_ni
                                     : libcrypto() != nullptr ? aes_engine::libcrypto
                                                              : aes_engine::portable;
    return engine;
}

bool aes_engine_cbc(aes_engine engine, AES_ctx* ctx, uint8_t* buffer, uint64_t length, bool encrypt) {
    switch (engine) {
    case aes_engine::aes_ni:
        if (!aes_ni_available()) return false;
        (encrypt ? aes_ni_cbc_encrypt : aes_ni_cbc_decrypt)(ctx, buffer, length);
        return true;
    case aes_engine::libcrypto: {
        if (length == 0) return libcrypto() != nullptr;
        // In place: the last cipher block is the next chain value.
        uint8_t last[kAesBlockSize];
        if (!encrypt) std::memcpy(last, buffer + length - kAesBlockSize, kAesBlockSize);
        if (!evp_cbc(ctx, buffer, length, encrypt)) return false;
        std::memcpy(ctx->chain_value, encrypt ? buffer + length - kAesBlockSize : last, kAesBlockSize);
        return true;
    }
    case aes_engine::portable:
        (encrypt ? aes_portable_cbc_encrypt : aes_portable_cbc_decrypt)(ctx, buffer, length);
        return true;
    }
    return false;
}

namespace {

void run_cbc(AES_ctx* ctx, uint8_t* buffer, uint32_t length, bool encrypt) {
    const uint64_t bytes = whole_blocks(length);
    if (bytes == 0) return;
    // libcrypto may still fail to set up a context; the portable code cannot.
    if (!aes_engine_cbc(aes_engine_in_use(), ctx, buffer, bytes, encrypt)) {
        aes_engine_cbc(aes_engine::portable, ctx, buffer, bytes, encrypt);
    }
}

}  // namespace

extern "C" {

void AES_init_ctx_iv(AES_ctx* ctx, const uint8_t* key, const uint8_t* iv) {
    // The same bytes either way, and neither reads a table at an index
    // that depends on the key.
    if (aes_ni_available()) {
        aes_ni_init(ctx, key, iv);
    } else {
        aes_portable_init(ctx, key, iv);
    }
}

void AES_CBC_decrypt_buffer(AES_ctx* ctx, uint8_t* buffer, uint32_t length) { run_cbc(ctx, buffer, length, false); }

void AES_CBC_encrypt_buffer(AES_ctx* ctx, uint8_t* buffer, uint32_t length) { run_cbc(ctx, buffer, length, true); }

}  // extern "C"
