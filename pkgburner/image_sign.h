// The Ed25519 signature of a resource image. A station that holds only the
// public keys (the key file's "verify=" lines) can check that an image was
// made by the holder of a signing key, which no station holds.
//
// The signature lives in a trailer right after the encrypted area, where the
// format lets a file be longer than its image: a reader that knows nothing of
// it takes the image as before. Trailer, kTrailerSize bytes:
//
//   0    8  tag "ZRV_SIG1"
//   8   32  the signer's public key
//   40  60  header bytes 4..63 as stored (all of the header but the CRC)
//   100 32  SHA-256 of the stored item table (bytes 64 .. 64+64*item_count-1,
//           cut at the end of the encrypted area)
//   132 32  SHA-256 of the stored rest of the encrypted area (item data, fill)
//   164 64  Ed25519 signature of trailer bytes 0..163
//
// So the signature covers file bytes 4 .. end of the encrypted area as stored
// (encrypted), and the tag and key. The CRC field is left out: it is a
// function of covered bytes, and changing it alone only makes the CRC check
// fail. Keeping the header and the two parts apart lets the reader say what
// changed after signing, not only that something did.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sodium/crypto_hash_sha256.h>

inline constexpr std::size_t kVerifyKeySize = 32;
inline constexpr std::size_t kSignSeedSize = 32;
// Room for a rotation with a few keys in flight.
inline constexpr std::size_t kMaxVerifyKeys = 16;

// The public keys of this run, from the key file's verify= lines in file
// order. With none, images are read as before and a trailer is not looked at.
extern uint8_t verifyKeys[kMaxVerifyKeys][kVerifyKeySize];
extern int verifyKeyCount;

namespace image_sign {

inline constexpr std::size_t kDigestSize = 32;
inline constexpr int32_t kTagSize = 8;
inline constexpr char kTag[kTagSize + 1] = "ZRV_SIG1";  // stored without the NUL
inline constexpr int32_t kKeyOffset = 8;
inline constexpr int32_t kHeaderCopyOffset = 40;
inline constexpr int32_t kHeaderCopySize = 60;
inline constexpr int32_t kTableDigestOffset = 100;
inline constexpr int32_t kDataDigestOffset = 132;
inline constexpr int32_t kSignedSize = 164;
inline constexpr int32_t kSignatureOffset = 164;
inline constexpr int32_t kSignatureSize = 64;
inline constexpr int32_t kTrailerSize = 228;

// Where the trailer of an image of `img_size` bytes starts: the end of its
// encrypted area.
int64_t trailer_offset(int32_t img_size);

// The digests of the stored encrypted area of the image whose stored header
// is given, fed the file's bytes in order (pieces of any size; bytes outside
// the area are passed over).
class digests {
public:
    explicit digests(const uint8_t* header);
    void feed(int64_t offset, const uint8_t* data, std::size_t length);
    void finish(uint8_t table[kDigestSize], uint8_t data[kDigestSize]);

private:
    crypto_hash_sha256_state table_;
    crypto_hash_sha256_state data_;
    int64_t table_end_;
    int64_t area_end_;
};

enum class trailer_fault {
    none,
    missing,        // no trailer tag after the encrypted area
    cut_short,      // the tag, but the file ends inside the trailer
    unknown_key,    // signed by a key that is no verify key of this run
    bad_signature,  // the signature does not match the trailer
};
struct trailer_check {
    trailer_fault fault = trailer_fault::none;
    int key_index = -1;  // which verify key signed it
};
// Checks the `available` bytes (at most kTrailerSize are read) found at the
// trailer offset against this run's verify keys.
trailer_check check_trailer(const uint8_t* trailer, std::size_t available);

enum class content_fault { none, item_count, img_size, header, item_table, item_data };
// Compares what a checked trailer states with the image as read: the stored
// header and the digests of its encrypted area. The first difference, in the
// order of the enum.
content_fault compare(const uint8_t* trailer, const uint8_t* header, const uint8_t table[kDigestSize],
                      const uint8_t data[kDigestSize]);

// The public key of a signing key.
void public_key_of(const uint8_t seed[kSignSeedSize], uint8_t public_key[kVerifyKeySize]);
// Makes the trailer of an image from its stored header and the digests of its
// encrypted area, signed with `seed`.
void make_trailer(const uint8_t seed[kSignSeedSize], const uint8_t* header, const uint8_t table[kDigestSize],
                  const uint8_t data[kDigestSize], uint8_t trailer[kTrailerSize]);

}  // namespace image_sign
