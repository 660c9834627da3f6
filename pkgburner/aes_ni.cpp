// AES-128 rounds with AESENC/AESDEC. The round keys are copied into local
// registers and arrays for each call and wiped before it returns; the
// context keeps only the FIPS-197 expanded key, as every engine does.
#include "aes_ni.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include "cpu_features.h"
// Expands an AES-128 key and runs CBC with the x86 AES instructions; on other architectures the
// same functions exist with empty bodies. aes_ni_init fills the context with the 11 forward round
// keys and the IV. The CBC functions load those keys into a local round_keys, work through the
// buffer in place and store the last cipher block in chain_value, so the next call continues the
// stream. Decryption takes eight blocks at a time, while encryption goes block by block. Nothing
// else here may be called unless aes_ni_available() has returned true.
#define ZRV_HAS_AES_NI 1
#else
#define ZRV_HAS_AES_NI 0
#endif

#if ZRV_HAS_AES_NI

// Lets single functions use these instructions while the rest of the program is built for a
// plainer CPU. aes_ni_available() goes without it, since it must run anywhere.
#define ZRV_AES_NI __attribute__((target("aes,sse2")))

namespace {

constexpr int kRounds = 10;
// Blocks decrypted side by side: enough to cover the latency of AESDEC.
constexpr uint64_t kLanes = 8;

struct round_keys {
    __m128i key[kRounds + 1];
    ~round_keys() { explicit_bzero(key, sizeof key); }
};

// One step of the key schedule. Shuffle 0xFF copies the top word of the assist result, the rotated
// and substituted last word with the round constant, to all four places. The three shift-and-XOR
// lines turn words a, b, c, d into a, a^b, a^b^c, a^b^c^d.
template <int RoundConstant>
ZRV_AES_NI inline __m128i next_round_key(__m128i key) {
    const __m128i assist = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(key, RoundConstant), 0xFF);
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    return _mm_xor_si128(key, assist);
}

ZRV_AES_NI void load_encrypt_keys(const AES_ctx* ctx, round_keys& keys) {
    for (int round = 0; round <= kRounds; ++round) {
        keys.key[round] =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(ctx->round_keys) + round);
    }
}

// The equivalent inverse cipher's keys (FIPS-197 5.3.5), last round first.
ZRV_AES_NI void load_decrypt_keys(const AES_ctx* ctx, round_keys& keys) {
    const __m128i* forward = reinterpret_cast<const __m128i*>(ctx->round_keys);
    keys.key[0] = _mm_loadu_si128(forward + kRounds);
    for (int round = 1; round < kRounds; ++round) {
        // AESDEC applies InvMixColumns before it adds the key, so the middle keys need it too:
        // round 1 takes forward key 9, round 9 forward key 1. The first and last keys are added
        // without that step and stay as they are.
        keys.key[round] = _mm_aesimc_si128(_mm_loadu_si128(forward + kRounds - round));
    }
    keys.key[kRounds] = _mm_loadu_si128(forward);
}

// Gives the raw inverse cipher of one block; the caller still has to XOR in the previous cipher
// block.
ZRV_AES_NI inline __m128i decrypt_block(__m128i block, const round_keys& keys) {
    block = _mm_xor_si128(block, keys.key[0]);
    for (int round = 1; round < kRounds; ++round) block = _mm_aesdec_si128(block, keys.key[round]);
    return _mm_aesdeclast_si128(block, keys.key[kRounds]);
}

}  // namespace

bool aes_ni_available() { return ZRV_CPU_HAS(AES, "aes") && ZRV_CPU_HAS(SSE2, "sse2"); }

ZRV_AES_NI void aes_ni_init(AES_ctx* ctx, const uint8_t* key, const uint8_t* iv) {
    __m128i* out = reinterpret_cast<__m128i*>(ctx->round_keys);
    __m128i round_key = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    // Each round key is computed from the one before, so these steps must keep their order.
    // Unaligned loads and stores are used because the context and key are plain byte arrays.
    _mm_storeu_si128(out, round_key);
    // The round constants of FIPS-197 5.2, one template argument each (the
    // instruction takes them as immediates).
    round_key = next_round_key<0x01>(round_key), _mm_storeu_si128(out + 1, round_key);
    round_key = next_round_key<0x02>(round_key), _mm_storeu_si128(out + 2, round_key);
    round_key = next_round_key<0x04>(round_key), _mm_storeu_si128(out + 3, round_key);
    round_key = next_round_key<0x08>(round_key), _mm_storeu_si128(out + 4, round_key);
    round_key = next_round_key<0x10>(round_key), _mm_storeu_si128(out + 5, round_key);
    round_key = next_round_key<0x20>(round_key), _mm_storeu_si128(out + 6, round_key);
    round_key = next_round_key<0x40>(round_key), _mm_storeu_si128(out + 7, round_key);
    round_key = next_round_key<0x80>(round_key), _mm_storeu_si128(out + 8, round_key);
    round_key = next_round_key<0x1B>(round_key), _mm_storeu_si128(out + 9, round_key);
    round_key = next_round_key<0x36>(round_key), _mm_storeu_si128(out + 10, round_key);
    std::memcpy(ctx->chain_value, iv, kAesBlockSize);
}

ZRV_AES_NI void aes_ni_cbc_decrypt(AES_ctx* ctx, uint8_t* buffer, uint64_t length) {
    round_keys keys;
    load_decrypt_keys(ctx, keys);
    __m128i* blocks = reinterpret_cast<__m128i*>(buffer);
    // Bytes past the last whole block are not touched. With 160 bytes the count is 10: one pass of
    // eight, then two single blocks.
    const uint64_t count = length / kAesBlockSize;
    __m128i chain = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ctx->chain_value));
    uint64_t at = 0;
    // Each plain block needs the cipher block before it, so all eight cipher
    // blocks are read before any plain block overwrites one.
    for (; at + kLanes <= count; at += kLanes) {
        __m128i cipher[kLanes], state[kLanes];
#pragma GCC unroll 8
        for (uint64_t lane = 0; lane < kLanes; ++lane) {
            cipher[lane] = _mm_loadu_si128(blocks + at + lane);
            state[lane] = _mm_xor_si128(cipher[lane], keys.key[0]);
        }
#pragma GCC unroll 9
        for (int round = 1; round < kRounds; ++round) {
            const __m128i round_key = keys.key[round];
#pragma GCC unroll 8
            for (uint64_t lane = 0; lane < kLanes; ++lane)
                state[lane] = _mm_aesdec_si128(state[lane], round_key);
        }
#pragma GCC unroll 8
        for (uint64_t lane = 0; lane < kLanes; ++lane) {
            state[lane] = _mm_aesdeclast_si128(state[lane], keys.key[kRounds]);
            _mm_storeu_si128(blocks + at + lane,
                             _mm_xor_si128(state[lane], lane == 0 ? chain : cipher[lane - 1]));
        }
        // Taken from the saved copy, because the buffer now holds plain text at that place.
        chain = cipher[kLanes - 1];
    }
    for (; at < count; ++at) {
        const __m128i cipher = _mm_loadu_si128(blocks + at);
        _mm_storeu_si128(blocks + at, _mm_xor_si128(decrypt_block(cipher, keys), chain));
        chain = cipher;
    }
    // With no blocks this writes back the value that was loaded.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ctx->chain_value), chain);
}

// Each block is XORed with the cipher block before it, so no block can start until the previous
// one is finished; there is no eight-lane loop as in decryption.
ZRV_AES_NI void aes_ni_cbc_encrypt(AES_ctx* ctx, uint8_t* buffer, uint64_t length) {
    round_keys keys;
    load_encrypt_keys(ctx, keys);
    __m128i* blocks = reinterpret_cast<__m128i*>(buffer);
    const uint64_t count = length / kAesBlockSize;
    __m128i chain = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ctx->chain_value));
    for (uint64_t at = 0; at < count; ++at) {
        __m128i state =
            _mm_xor_si128(_mm_xor_si128(_mm_loadu_si128(blocks + at), chain), keys.key[0]);
        for (int round = 1; round < kRounds; ++round)
            state = _mm_aesenc_si128(state, keys.key[round]);
        chain = _mm_aesenclast_si128(state, keys.key[kRounds]);
        _mm_storeu_si128(blocks + at, chain);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ctx->chain_value), chain);
}

#else  // no AES instructions on this architecture

// With this answer aes_engine_cbc and AES_init_ctx_iv never reach the empty functions below, which
// are there so that callers link.
bool aes_ni_available() { return false; }
void aes_ni_init(AES_ctx*, const uint8_t*, const uint8_t*) {}
void aes_ni_cbc_decrypt(AES_ctx*, uint8_t*, uint64_t) {}
void aes_ni_cbc_encrypt(AES_ctx*, uint8_t*, uint64_t) {}

#endif
