// AES-128 (FIPS-197) in CBC mode (SP 800-38A), in place on the caller's
// buffer. The reader uses the inverse cipher; the image writer the forward one.
#pragma once

#include <cstdint>

inline constexpr uint32_t kAesBlockSize = 16;
inline constexpr uint32_t kAesKeySize = 16;
// 11 round keys of one block each (Nr = 10).
inline constexpr uint32_t kAesRoundKeysSize = 176;

struct AES_ctx {
    uint8_t round_keys[kAesRoundKeysSize];
    uint8_t chain_value[kAesBlockSize];  // the IV, then the last ciphertext block
};

extern "C" {

// Expands the 16-byte key and copies the 16-byte IV into the chaining value.
void AES_init_ctx_iv(AES_ctx* ctx, const uint8_t* key, const uint8_t* iv);

// Decrypts in place, continuing the chain. Works on whole blocks: every block
// whose first byte lies below `length` (length rounded up to 16), so the
// buffer must hold that many. Length 0 changes nothing.
void AES_CBC_decrypt_buffer(AES_ctx* ctx, uint8_t* buffer, uint32_t length);

// Encrypts in place, continuing the chain, with the same block rule.
void AES_CBC_encrypt_buffer(AES_ctx* ctx, uint8_t* buffer, uint32_t length);

}  // extern "C"
