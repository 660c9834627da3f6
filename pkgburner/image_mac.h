// The keyed MAC of a resource image: HMAC-SHA-256 under the key file's
// "mac=" key, stored in the reserved header bytes (res_image.h). It covers the
// decrypted image bytes 4 .. img_size-1 except the MAC field itself: the
// reserved bytes 4..7, the magic, img_size, item_count and the MAC tag, then
// the item table and the item data. The CRC field is left out because the CRC
// covers the MAC; it is a function of covered bytes, so changing it alone only
// makes the CRC check fail. The CRC guards against damage, the MAC against a
// changed image: without the MAC key nobody can make a valid one.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sodium/crypto_auth_hmacsha256.h>

inline constexpr std::size_t kMacKeySize = 32;

// The MAC key of every image this run reads or writes, filled from the key
// file; macKeySet is false when the key file has no "mac=" line, and then
// images are read as they always were, their reserved bytes not interpreted.
extern uint8_t macKey[kMacKeySize];
extern bool macKeySet;

namespace image_mac {

inline constexpr std::size_t kSize = 32;

// One MAC computation, through libsodium (linked in: loading libcrypto for
// it would cost a small run more than everything else it does). The state
// holds the key's pads; it is wiped when the computation ends.
class context {
public:
    explicit context(const uint8_t* key);
    ~context();
    context(const context&) = delete;
    context& operator=(const context&) = delete;

    // Feeds the bytes of the image from `offset` on, skipping the CRC and MAC
    // fields: pieces may come in any size but in order.
    void feed(int64_t offset, const uint8_t* data, std::size_t length);
    // The MAC of what was fed. Called once.
    bool finish(uint8_t out[kSize]);

private:
    void update(const uint8_t* data, std::size_t length);
    crypto_auth_hmacsha256_state state_;
};

// The MAC of a plain image of `img_size` bytes held whole in memory.
bool compute(const uint8_t* key, const uint8_t* plain, int32_t img_size, uint8_t out[kSize]);

// Constant-time comparison of a computed MAC with the one in the header.
bool matches(const uint8_t* header, const uint8_t computed[kSize]);

}  // namespace image_mac
