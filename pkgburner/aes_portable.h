// AES-128-CBC in plain C++ (FIPS-197 tables and step functions), in place.
#pragma once

#include <cstdint>

#include "aes.h"

// Expands the key into round_keys and copies the IV into chain_value.
void aes_portable_init(AES_ctx* ctx, const uint8_t* key, const uint8_t* iv);
// `length` is whole blocks; continues the chain in ctx.
void aes_portable_cbc_decrypt(AES_ctx* ctx, uint8_t* buffer, uint64_t length);
void aes_portable_cbc_encrypt(AES_ctx* ctx, uint8_t* buffer, uint64_t length);
