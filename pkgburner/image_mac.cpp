// HMAC-SHA-256 of a resource image through libcrypto's EVP_MAC.
#include "image_mac.h"

#include <openssl/core_names.h>

#include <algorithm>

#include "libcrypto.h"
#include "res_image.h"

uint8_t macKey[kMacKeySize];
bool macKeySet = false;

namespace image_mac {

using namespace res_image;

context::context(const uint8_t* key) : api_(libcrypto()) {
    if (api_ == nullptr) {
        failed_ = true;
        return;
    }
    EVP_MAC* mac = api_->mac_fetch(nullptr, "HMAC", nullptr);
    ctx_ = mac != nullptr ? api_->mac_ctx_new(mac) : nullptr;
    api_->mac_free(mac);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {api_->param_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), api_->param_end()};
    failed_ = ctx_ == nullptr || api_->mac_init(ctx_, key, kMacKeySize, params) != 1;
}

context::~context() {
    if (api_ != nullptr) api_->mac_ctx_free(ctx_);
}

void context::update(const uint8_t* data, std::size_t length) {
    if (!failed_ && length > 0 && api_->mac_update(ctx_, data, length) != 1) failed_ = true;
}

void context::feed(int64_t offset, const uint8_t* data, std::size_t length) {
    // The covered ranges: [4, kMacOffset) and [kHeaderSize, end).
    const int64_t end = offset + static_cast<int64_t>(length);
    const int64_t ranges[2][2] = {{kCrcCoveredFrom, kMacOffset}, {kHeaderSize, end}};
    for (const auto& range : ranges) {
        const int64_t first = std::max(offset, range[0]);
        const int64_t last = std::min(end, range[1]);
        if (first < last) update(data + (first - offset), static_cast<std::size_t>(last - first));
    }
}

bool context::finish(uint8_t out[kSize]) {
    std::size_t length = 0;
    if (failed_ || api_->mac_final(ctx_, out, &length, kSize) != 1 || length != kSize) {
        failed_ = true;
        return false;
    }
    return true;
}

bool compute(const uint8_t* key, const uint8_t* plain, int32_t img_size, uint8_t out[kSize]) {
    context mac(key);
    mac.feed(0, plain, static_cast<std::size_t>(img_size));
    return mac.finish(out);
}

bool matches(const uint8_t* header, const uint8_t computed[kSize]) {
    // A computed MAC means libcrypto is loaded.
    const libcrypto_api* api = libcrypto();
    return api != nullptr && api->memcmp(header + kMacOffset, computed, kSize) == 0;
}

}  // namespace image_mac
