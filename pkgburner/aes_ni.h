// AES-128-CBC with the CPU's AES instructions (AES-NI): constant time, no
// table lookups, eight blocks in flight when decrypting. Only for CPUs that
// have them: callers check aes_ni_available() first.
#pragma once

#include <cstdint>

#include "aes.h"

// True when this CPU (and the system) can run the AES instructions.
bool aes_ni_available();
// Expands the key into round_keys (FIPS-197, the same bytes as the portable
// code) and copies the IV into chain_value.
void aes_ni_init(AES_ctx* ctx, const uint8_t* key, const uint8_t* iv);
// `length` is whole blocks; continues the chain in ctx.
void aes_ni_cbc_decrypt(AES_ctx* ctx, uint8_t* buffer, uint64_t length);
void aes_ni_cbc_encrypt(AES_ctx* ctx, uint8_t* buffer, uint64_t length);
