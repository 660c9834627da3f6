// The folding constants are x^n mod P for the reflected polynomial
// 0xEDB88320 (bit-reflected, shifted by one), as derived in the paper.
#include "crc32_clmul.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include "cpu_features.h"

namespace {

// Fold by four 512-bit lanes (x^(4*512+32), x^(4*512-32)), by four 256-bit
// lanes (x^(4*256+32), x^(4*256-32)), by four 128-bit
// lanes (x^(4*128+32), x^(4*128-32)), by one 128-bit lane (x^(128+32),
// x^(128-32)), 64 to 32 bits (x^64), and the Barrett pair (the polynomial P
// and u = x^64 / P).
alignas(64) constexpr uint64_t kFold4By512[] = {0x011542778a, 0x01322d1430, 0x011542778a,
                                                0x01322d1430, 0x011542778a, 0x01322d1430,
                                                0x011542778a, 0x01322d1430};
// The pair is repeated because the wide multiply works inside each 128-bit part separately, and
// every part needs the same two constants.
alignas(32) constexpr uint64_t kFold4By256[] = {0x01e88ef372, 0x014a7fe880, 0x01e88ef372,
                                                0x014a7fe880};
alignas(16) constexpr uint64_t kFold4[] = {0x0154442bd4, 0x01c6e41596};
alignas(16) constexpr uint64_t kFold1[] = {0x01751997d0, 0x00ccaa009e};
// Only the first value is used; finish() loads just the low 64 bits.
alignas(16) constexpr uint64_t kFold64[] = {0x0163cd6124, 0x0000000000};
alignas(16) constexpr uint64_t kBarrett[] = {0x01db710641, 0x01f7011641};

#define ZRV_CLMUL __attribute__((target("pclmul,sse4.1")))
#define ZRV_CLMUL_256 __attribute__((target("vpclmulqdq,avx2,pclmul,sse4.1")))
#define ZRV_CLMUL_512 __attribute__((target("vpclmulqdq,avx512f,avx2,pclmul,sse4.1")))

// lane * constant (both halves), plus the next data.
ZRV_CLMUL inline __m128i fold(__m128i lane, __m128i constants, __m128i next) {
    // Selector 0x00 multiplies the two low halves, 0x11 the two high halves. In reflected order
    // the low half holds the earlier bytes, which must move further, so it meets the constant with
    // the larger exponent.
    const __m128i low = _mm_clmulepi64_si128(lane, constants, 0x00);
    const __m128i high = _mm_clmulepi64_si128(lane, constants, 0x11);
    return _mm_xor_si128(_mm_xor_si128(high, low), next);
}

ZRV_CLMUL inline __m128i load(const uint8_t* data) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
}

// Folds the lanes that cover the data so far (in data order) into one, then
// the rest of the data 16 bytes at a time, and reduces to 32 bits.
ZRV_CLMUL uint32_t finish(const __m128i* lanes, int count, const uint8_t* data, uint64_t length) {
    const __m128i by_one = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold1));
    __m128i value = lanes[0];
    // lanes[0] covers the earliest bytes. Each fold moves the value 16 bytes forward onto the next
    // lane, so the lanes must come in data order.
    for (int lane = 1; lane < count; ++lane) value = fold(value, by_one, lanes[lane]);
    // Fewer than 16 bytes at the end would be left out of the CRC, hence the rule that lengths are
    // multiples of 16.
    for (; length >= 16; data += 16, length -= 16) value = fold(value, by_one, load(data));

    // 128 bits to 64, then to 32 with Barrett's reduction.
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    // Selector 0x10 takes the low half of the value and the second constant of kFold1, x^(128-32).
    // The product is added to the high half, shifted down.
    value = _mm_xor_si128(_mm_srli_si128(value, 8), _mm_clmulepi64_si128(value, by_one, 0x10));
    const __m128i to32 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kFold64));
    value = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(value, low32), to32, 0x00),
                          _mm_srli_si128(value, 4));
    const __m128i barrett = _mm_load_si128(reinterpret_cast<const __m128i*>(kBarrett));
    // Barrett's reduction: the low 32 bits times u give the quotient, and its low 32 bits times P
    // give the multiple to subtract, which is an XOR here.
    __m128i quotient = _mm_clmulepi64_si128(_mm_and_si128(value, low32), barrett, 0x10);
    quotient = _mm_clmulepi64_si128(_mm_and_si128(quotient, low32), barrett, 0x00);
    // The remainder ends up in bits 32 to 63, which is element 1. It is returned without
    // inversion, so it can be passed in as the next call's register.
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(value, quotient), 1));
}

ZRV_CLMUL_256 inline __m256i fold_256(__m256i lane, __m256i constants, __m256i next) {
    const __m256i low = _mm256_clmulepi64_epi128(lane, constants, 0x00);
    const __m256i high = _mm256_clmulepi64_epi128(lane, constants, 0x11);
    return _mm256_xor_si256(_mm256_xor_si256(high, low), next);
}

ZRV_CLMUL_256 inline __m256i load_256(const uint8_t* data) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
}

ZRV_CLMUL_512 inline __m512i fold_512(__m512i lane, __m512i constants, __m512i next) {
    const __m512i low = _mm512_clmulepi64_epi128(lane, constants, 0x00);
    const __m512i high = _mm512_clmulepi64_epi128(lane, constants, 0x11);
    return _mm512_xor_si512(_mm512_xor_si512(high, low), next);
}

ZRV_CLMUL_512 inline __m512i load_512(const uint8_t* data) { return _mm512_loadu_si512(data); }

}  // namespace

bool crc32_clmul_available() {
    return ZRV_CPU_HAS(PCLMULQDQ, "pclmul") && ZRV_CPU_HAS(SSE4_1, "sse4.1");
}

// The old register is XORed into the first four data bytes, which has the same effect as starting
// the table method with it. Example with 208 bytes: 64 fill the lanes, two steps take 128, and
// finish() folds the last 16.
ZRV_CLMUL uint32_t crc32_clmul(uint32_t crc, const uint8_t* data, uint64_t length) {
    __m128i lane0 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i lane1 = load(data + 16);
    __m128i lane2 = load(data + 32);
    __m128i lane3 = load(data + 48);
    data += 64;
    // The length is unsigned: below 64 it would wrap round to a huge value and the loop would run
    // past the buffer.
    length -= 64;
    const __m128i by_four = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold4));
    for (; length >= 64; data += 64, length -= 64) {
        // Each lane jumps 64 bytes ahead and meets the data of its own column; lane 0 goes from
        // bytes 0-15 to bytes 64-79.
        lane0 = fold(lane0, by_four, load(data));
        lane1 = fold(lane1, by_four, load(data + 16));
        lane2 = fold(lane2, by_four, load(data + 32));
        lane3 = fold(lane3, by_four, load(data + 48));
    }
    const __m128i lanes[] = {lane0, lane1, lane2, lane3};
    return finish(lanes, 4, data, length);
}

// The 128-bit check is part of this one because finish() runs on 128-bit lanes in the wide
// versions too.
bool crc32_clmul_256_available() {
    return ZRV_CPU_HAS(VPCLMULQDQ, "vpclmulqdq") && ZRV_CPU_HAS(AVX2, "avx2") &&
           crc32_clmul_available();
}

ZRV_CLMUL_256 uint32_t crc32_clmul_256(uint32_t crc, const uint8_t* data, uint64_t length) {
    // _mm256_set_epi32 lists the highest element first, so the register lands in the lowest four
    // bytes, over the first data bytes.
    __m256i lane0 = _mm256_xor_si256(load_256(data),
                                     _mm256_set_epi32(0, 0, 0, 0, 0, 0, 0, static_cast<int>(crc)));
    __m256i lane1 = load_256(data + 32);
    __m256i lane2 = load_256(data + 64);
    __m256i lane3 = load_256(data + 96);
    data += 128;
    length -= 128;
    const __m256i by_four = _mm256_load_si256(reinterpret_cast<const __m256i*>(kFold4By256));
    for (; length >= 128; data += 128, length -= 128) {
        lane0 = fold_256(lane0, by_four, load_256(data));
        lane1 = fold_256(lane1, by_four, load_256(data + 32));
        lane2 = fold_256(lane2, by_four, load_256(data + 64));
        lane3 = fold_256(lane3, by_four, load_256(data + 96));
    }
    // The low half of each wide lane holds the earlier 16 bytes and so goes first; finish()
    // depends on this order.
    const __m128i lanes[] = {
        _mm256_castsi256_si128(lane0), _mm256_extracti128_si256(lane0, 1),
        _mm256_castsi256_si128(lane1), _mm256_extracti128_si256(lane1, 1),
        _mm256_castsi256_si128(lane2), _mm256_extracti128_si256(lane2, 1),
        _mm256_castsi256_si128(lane3), _mm256_extracti128_si256(lane3, 1),
    };
    return finish(lanes, 8, data, length);
}

bool crc32_clmul_512_available() {
    return ZRV_CPU_HAS(VPCLMULQDQ, "vpclmulqdq") && ZRV_CPU_HAS(AVX512F, "avx512f") &&
           crc32_clmul_256_available();
}

ZRV_CLMUL_512 uint32_t crc32_clmul_512(uint32_t crc, const uint8_t* data, uint64_t length) {
    // The zero-extending form guarantees that the upper 384 bits are zero, so only the first four
    // data bytes are changed by the XOR.
    __m512i lane0 = _mm512_xor_si512(
        load_512(data), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc))));
    __m512i lane1 = load_512(data + 64);
    __m512i lane2 = load_512(data + 128);
    __m512i lane3 = load_512(data + 192);
    data += 256;
    length -= 256;
    // This load needs a 64-byte aligned address, which the alignas on kFold4By512 provides.
    const __m512i by_four = _mm512_load_si512(kFold4By512);
    for (; length >= 256; data += 256, length -= 256) {
        lane0 = fold_512(lane0, by_four, load_512(data));
        lane1 = fold_512(lane1, by_four, load_512(data + 64));
        lane2 = fold_512(lane2, by_four, load_512(data + 128));
        lane3 = fold_512(lane3, by_four, load_512(data + 192));
    }
    __m128i lanes[16];
    // Storing the wide lanes one after another yields sixteen 128-bit lanes already in data order.
    // The array is only sure to be 16-byte aligned, so the stores are unaligned ones.
    _mm512_storeu_si512(lanes, lane0);
    _mm512_storeu_si512(lanes + 4, lane1);
    _mm512_storeu_si512(lanes + 8, lane2);
    _mm512_storeu_si512(lanes + 12, lane3);
    return finish(lanes, 16, data, length);
}

#else  // no carry-less multiplication on this architecture

// crc32() tests this result before it picks any folding function, so all data goes through the
// table here and the functions that return crc unchanged are not reached from it.
bool crc32_clmul_available() { return false; }
uint32_t crc32_clmul(uint32_t crc, const uint8_t*, uint64_t) { return crc; }
bool crc32_clmul_256_available() { return false; }
uint32_t crc32_clmul_256(uint32_t crc, const uint8_t*, uint64_t) { return crc; }
bool crc32_clmul_512_available() { return false; }
uint32_t crc32_clmul_512(uint32_t crc, const uint8_t*, uint64_t) { return crc; }

#endif
