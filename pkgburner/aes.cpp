// AES-128-CBC through libcrypto's EVP interface: AES-NI (or its constant-time
// vector code on CPUs without AES instructions), many blocks in flight. The
// context keeps the FIPS-197 expanded key, whose first round key is the key.
#include "aes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include "aes_portable.h"

namespace {

// EVP counts bytes in an int; longer buffers go through in pieces of this size.
constexpr uint64_t kEvpPiece = uint64_t{1} << 30;

// Whole blocks covered by `length`: every block whose first byte lies below it.
uint64_t whole_blocks(uint32_t length) {
    return (static_cast<uint64_t>(length) + kAesBlockSize - 1) / kAesBlockSize * kAesBlockSize;
}

// The cipher, fetched once. libcrypto is set up without reading the
// system's OpenSSL configuration: parsing it, and the provider search it
// starts, cost milliseconds at every start, and nothing in it concerns one
// fixed cipher from the default provider. Null when it cannot be had.
const EVP_CIPHER* aes_128_cbc() {
    static const EVP_CIPHER* const cipher = [] {
        OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                                OPENSSL_INIT_NO_ADD_ALL_DIGESTS,
                            nullptr);
        return static_cast<const EVP_CIPHER*>(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr));
    }();
    return cipher;
}

// Runs `bytes` (whole blocks) through libcrypto in place, starting from the
// chain value. False when no context can be set up; the buffer is then
// untouched. Freeing the context cleanses its key schedule.
bool evp_cbc(const AES_ctx* ctx, uint8_t* buffer, uint64_t bytes, bool encrypt) {
    const EVP_CIPHER* cipher = aes_128_cbc();
    if (cipher == nullptr) return false;
    EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
    if (evp == nullptr) return false;
    if (EVP_CipherInit_ex(evp, cipher, nullptr, ctx->round_keys, ctx->chain_value, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(evp, 0) != 1) {
        EVP_CIPHER_CTX_free(evp);
        return false;
    }
    for (uint64_t done = 0; done < bytes;) {
        const uint64_t piece = bytes - done < kEvpPiece ? bytes - done : kEvpPiece;
        int written = 0;
        // Whole blocks into a keyed context cannot fail; if libcrypto says
        // otherwise the buffer is half done and no result would be right.
        if (EVP_CipherUpdate(evp, buffer + done, &written, buffer + done, static_cast<int>(piece)) != 1 ||
            static_cast<uint64_t>(written) != piece) {
            std::abort();
        }
        done += piece;
    }
    EVP_CIPHER_CTX_free(evp);
    return true;
}

}  // namespace

extern "C" {

void AES_init_ctx_iv(AES_ctx* ctx, const uint8_t* key, const uint8_t* iv) {
    aes_portable_init(ctx, key, iv);
}

void AES_CBC_decrypt_buffer(AES_ctx* ctx, uint8_t* buffer, uint32_t length) {
    const uint64_t bytes = whole_blocks(length);
    if (bytes == 0) return;
    // In place: the last ciphertext block is the next chain value.
    uint8_t last[kAesBlockSize];
    std::memcpy(last, buffer + bytes - kAesBlockSize, kAesBlockSize);
    if (!evp_cbc(ctx, buffer, bytes, false)) {
        aes_portable_cbc_decrypt(ctx, buffer, bytes);
        return;
    }
    std::memcpy(ctx->chain_value, last, kAesBlockSize);
}

void AES_CBC_encrypt_buffer(AES_ctx* ctx, uint8_t* buffer, uint32_t length) {
    const uint64_t bytes = whole_blocks(length);
    if (bytes == 0) return;
    if (!evp_cbc(ctx, buffer, bytes, true)) {
        aes_portable_cbc_encrypt(ctx, buffer, bytes);
        return;
    }
    std::memcpy(ctx->chain_value, buffer + bytes - kAesBlockSize, kAesBlockSize);
}

}  // extern "C"
