// Ed25519 through libsodium. The functions used here choose no implementation
// at run time, so sodium_init (CPU probing, opening the random source) is
// not needed and a start does not pay for it.
#include "image_sign.h"

#include <sodium/crypto_sign.h>
#include <sodium/utils.h>

#include <algorithm>
#include <cstring>

#include "res_image.h"

// Makes and checks the signed trailer of an image. Both sides build digests from the stored header
// and feed it the bytes as stored, still encrypted. A signer hands the results to make_trailer; a
// reader first has check_trailer accept the trailer against verifyKeys, and only then does compare
// say anything about the image, since it takes the trailer's statements as given.
uint8_t verifyKeys[kMaxVerifyKeys][kVerifyKeySize];
int verifyKeyCount = 0;

namespace image_sign {

using namespace res_image;

// Ties the literal trailer numbers to the image format: 64 header bytes less the 4 of the CRC are
// the 60 copied.
static_assert(kHeaderCopySize == kHeaderSize - kCrcCoveredFrom);
static_assert(kSignatureOffset + kSignatureSize == kTrailerSize);

int64_t trailer_offset(int32_t img_size) {
    return kHeaderSize + encrypted_area_size(img_size);
}

digests::digests(const uint8_t* header) {
    const res_img_header fields = read_header(header);
    // An img_size below the header size, negative ones included, gives an empty area, so both
    // digests are then of no bytes.
    area_end_ = fields.img_size >= kHeaderSize ? trailer_offset(fields.img_size) : kHeaderSize;
    const int64_t count = std::max<int32_t>(fields.item_count, 0);
    // Three items end the table at 64 + 3*64 = 256, or at the area's end if that comes first. The
    // count is 64 bits wide, so a huge item_count cannot overflow the product.
    table_end_ = std::min<int64_t>(kHeaderSize + count * kItemSize, area_end_);
    crypto_hash_sha256_init(&table_);
    crypto_hash_sha256_init(&data_);
}

void digests::feed(int64_t offset, const uint8_t* data, std::size_t length) {
    const int64_t end = offset + static_cast<int64_t>(length);
    crypto_hash_sha256_state* states[2] = {&table_, &data_};
    // The ranges adjoin, so a byte of the area enters exactly one digest. With table_end_ at 256,
    // a piece holding bytes 192 to 319 gives 64 bytes to each.
    const int64_t ranges[2][2] = {{kHeaderSize, table_end_}, {table_end_, area_end_}};
    for (int part = 0; part < 2; ++part) {
        const int64_t first = std::max(offset, ranges[part][0]);
        const int64_t last = std::min(end, ranges[part][1]);
        if (first < last) {
            crypto_hash_sha256_update(states[part], data + (first - offset), static_cast<unsigned long long>(last - first));
        }
    }
}

void digests::finish(uint8_t table[kDigestSize], uint8_t data[kDigestSize]) {
    crypto_hash_sha256_final(&table_, table);
    crypto_hash_sha256_final(&data_, data);
}

trailer_check check_trailer(const uint8_t* trailer, std::size_t available) {
    trailer_check check;
    // Compares as much of the tag as the file has: a file ending after "ZRV_S" counts as cut
    // short, one with no bytes there as missing.
    const std::size_t tag_bytes = std::min<std::size_t>(available, kTagSize);
    if (tag_bytes == 0 || std::memcmp(trailer, kTag, tag_bytes) != 0) {
        check.fault = trailer_fault::missing;
        return check;
    }
    if (available < static_cast<std::size_t>(kTrailerSize)) {
        check.fault = trailer_fault::cut_short;
        return check;
    }
    for (int index = 0; index < verifyKeyCount && check.key_index < 0; ++index) {
        if (std::memcmp(trailer + kKeyOffset, verifyKeys[index], kVerifyKeySize) == 0) check.key_index = index;
    }
    // The signature is checked under the key the trailer itself carries, which means something
    // only once that key was found among the verify keys.
    if (check.key_index < 0) {
        check.fault = trailer_fault::unknown_key;
    } else if (crypto_sign_verify_detached(trailer + kSignatureOffset, trailer, kSignedSize,
                                           trailer + kKeyOffset) != 0) {
        check.fault = trailer_fault::bad_signature;
    }
    return check;
}

content_fault compare(const uint8_t* trailer, const uint8_t* header, const uint8_t table[kDigestSize],
                      const uint8_t data[kDigestSize]) {
    // Shifted back by 4 so that header offsets fit: index 4 lands on trailer byte 40. Indexes
    // below 4 would read the signer's key instead.
    const uint8_t* signed_header = trailer + kHeaderCopyOffset - kCrcCoveredFrom;  // indexed like the header
    auto same = [&](int32_t from, int32_t size) { return std::memcmp(signed_header + from, header + from, size) == 0; };
    // The count goes first because it also moves the border between the two digests, so a changed
    // count could otherwise show up as a changed table.
    if (!same(kItemCountOffset, 4)) return content_fault::item_count;
    if (!same(kImgSizeOffset, 4)) return content_fault::img_size;
    if (!same(kCrcCoveredFrom, kHeaderSize - kCrcCoveredFrom)) return content_fault::header;
    if (std::memcmp(trailer + kTableDigestOffset, table, kDigestSize) != 0) return content_fault::item_table;
    if (std::memcmp(trailer + kDataDigestOffset, data, kDigestSize) != 0) return content_fault::item_data;
    return content_fault::none;
}

void public_key_of(const uint8_t seed[kSignSeedSize], uint8_t public_key[kVerifyKeySize]) {
    uint8_t secret[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(public_key, secret, seed);
    sodium_memzero(secret, sizeof secret);
}

void make_trailer(const uint8_t seed[kSignSeedSize], const uint8_t* header, const uint8_t table[kDigestSize],
                  const uint8_t data[kDigestSize], uint8_t trailer[kTrailerSize]) {
    uint8_t secret[crypto_sign_SECRETKEYBYTES];
    std::memcpy(trailer, kTag, kTagSize);
    crypto_sign_seed_keypair(trailer + kKeyOffset, secret, seed);
    std::memcpy(trailer + kHeaderCopyOffset, header + kCrcCoveredFrom, kHeaderCopySize);
    std::memcpy(trailer + kTableDigestOffset, table, kDigestSize);
    std::memcpy(trailer + kDataDigestOffset, data, kDigestSize);
    // Signs trailer bytes 0 to 163, so the tag, key, header copy and digests must all be in place
    // before this call.
    crypto_sign_detached(trailer + kSignatureOffset, nullptr, trailer, kSignedSize, secret);
    sodium_memzero(secret, sizeof secret);
}

}  // namespace image_sign
