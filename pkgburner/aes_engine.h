// The ways this program can run AES-128-CBC. The functions of aes.h take the
// first one this machine has: the CPU's AES instructions, else libcrypto's
// EVP (its constant-time vector code on such CPUs), else the portable code.
#pragma once

#include <cstdint>

#include "aes.h"

enum class aes_engine { aes_ni, libcrypto, portable };

// The engine the functions of aes.h use on this machine.
aes_engine aes_engine_in_use();

// Runs `length` bytes (whole blocks) through `engine` in place, continuing
// the chain in ctx. False, with buffer and ctx untouched, when that engine
// cannot run here (the CPU lacks the instructions, libcrypto cannot be had).
bool aes_engine_cbc(aes_engine engine, AES_ctx* ctx, uint8_t* buffer, uint64_t length,
                    bool encrypt);
