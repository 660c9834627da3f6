// HMAC-SHA-256 of a resource image through libsodium.
#include "image_mac.h"

#include <sodium/crypto_verify_32.h>
#include <sodium/utils.h>

#include <algorithm>

#include "res_image.h"

// Holds the run's MAC key and computes and compares the keyed MAC of an image. A context is keyed
// once, fed pieces in ascending order and then finished; compute does all of this for an image
// held whole, and matches sets the result against the header's field.
uint8_t macKey[kMacKeySize];
bool macKeySet = false;

namespace image_mac {

using namespace res_image;

context::context(const uint8_t* key) {
    crypto_auth_hmacsha256_init(&state_, key, kMacKeySize);
}

context::~context() {
    sodium_memzero(&state_, sizeof state_);
}

void context::update(const uint8_t* data, std::size_t length) {
    if (length > 0) crypto_auth_hmacsha256_update(&state_, data, length);
}

void context::feed(int64_t offset, const uint8_t* data, std::size_t length) {
    // The covered ranges: [4, kMacOffset) and [kHeaderSize, end).
    const int64_t end = offset + static_cast<int64_t>(length);
    // A header piece at offset 0 yields only bytes 4 to kMacOffset-1, from the first range; a
    // piece from byte 64 on falls wholly in the second.
    const int64_t ranges[2][2] = {{kCrcCoveredFrom, kMacOffset}, {kHeaderSize, end}};
    for (const auto& range : ranges) {
        const int64_t first = std::max(offset, range[0]);
        const int64_t last = std::min(end, range[1]);
        // Without overlap the difference is zero or negative and must not reach the unsigned cast.
        if (first < last) update(data + (first - offset), static_cast<std::size_t>(last - first));
    }
}

bool context::finish(uint8_t out[kSize]) {
    return crypto_auth_hmacsha256_final(&state_, out) == 0;
}

bool compute(const uint8_t* key, const uint8_t* plain, int32_t img_size, uint8_t out[kSize]) {
    context mac(key);
    mac.feed(0, plain, static_cast<std::size_t>(img_size));
    return mac.finish(out);
}

bool matches(const uint8_t* header, const uint8_t computed[kSize]) {
    return crypto_verify_32(header + kMacOffset, computed) == 0;
}

}  // namespace image_mac
