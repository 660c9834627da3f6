// The flow resource image format, shared by the reader (pkgburner) and the
// writer (flowpack). Plain 64-byte header, then one AES-128-CBC chain over the
// item table and item data; a CRC over bytes 4 .. img_size-1 of the decrypted
// image. All integers little-endian.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace res_image {

// Header (res_img_header).
inline constexpr int32_t kHeaderSize = 64;
inline constexpr int32_t kCrcOffset = 0;
inline constexpr int32_t kCrcCoveredFrom = 4;  // the CRC covers everything after its own field
inline constexpr int32_t kMagicOffset = 8;
inline constexpr int32_t kMagicSize = 8;
inline constexpr int32_t kImgSizeOffset = 16;
inline constexpr int32_t kItemCountOffset = 20;
inline constexpr char kMagic[kMagicSize + 1] = "ZRV_RES!";  // stored without the NUL

// The keyed MAC in the reserved header bytes (see image_mac.h): a tag that says
// the image carries one, then the 32-byte HMAC-SHA-256. Bytes 4..7 stay reserved.
inline constexpr int32_t kMacTagOffset = 24;
inline constexpr int32_t kMacTagSize = 8;
inline constexpr char kMacTag[kMacTagSize + 1] = "ZRV_MAC1";  // stored without the NUL
inline constexpr int32_t kMacOffset = 32;
inline constexpr int32_t kMacSize = 32;

// Item record (res_img_item), kItemSize bytes each from offset kHeaderSize.
inline constexpr int32_t kItemSize = 64;
inline constexpr int32_t kDataSizeOffset = 8;
inline constexpr int32_t kDataOffsetOffset = 12;
inline constexpr int32_t kNameOffset = 32;
inline constexpr int32_t kNameSize = 32;  // NUL-terminated within the field

// The encrypted area is whole cipher blocks.
inline constexpr int32_t kCipherBlock = 16;

uint32_t load_le32(const uint8_t* bytes);
void store_le32(uint8_t* bytes, uint32_t value);

struct res_img_header {
    uint32_t crc;
    int32_t img_size;
    int32_t item_count;
};
// `image` must hold kHeaderSize bytes.
res_img_header read_header(const uint8_t* image);
bool has_magic(const uint8_t* image);

struct res_img_item {
    int32_t data_size;
    uint32_t data_offset;
    const uint8_t* name;  // kNameSize bytes, not necessarily terminated
};
// The record must lie inside the image (checked by the caller).
res_img_item read_item(const uint8_t* image, int32_t index);
// The same from the kItemSize bytes of one record.
res_img_item read_record(const uint8_t* record);

// Length of the encrypted area for an image of `img_size` bytes (>= 64):
// img_size - 64 rounded up to whole blocks.
int64_t encrypted_area_size(int32_t img_size);

// True when the name has its NUL inside its field.
bool name_is_terminated(const uint8_t* name);

enum class item_kind { lua_module, file };
// ".lua" or ".zrv" as the last extension (case-sensitive) makes a Lua module.
item_kind kind_of(std::string_view name);
// The name cut before the last ".zrv" in it, then before the last ".lua".
std::string module_name_of(std::string_view name);
// False for a name that would leave the unpack folder: absolute, or with a
// ".." component.
bool is_contained_path(std::string_view name);

struct item_input {
    std::string name;
    std::vector<uint8_t> data;
};
struct item_entry {
    std::string_view name;
    uint64_t size;
};
// The plain header (img_size and item count set, CRC field 0) and item table
// for items of these sizes whose data follow the table in this order; names
// must already fit their field. Empty when the image would not fit a signed
// 32-bit size.
std::vector<uint8_t> layout_head(const std::vector<item_entry>& entries);
// Lays out the plain image (header, table, data in the given order); names must
// already fit their field. Fails (empty result) when the image would not fit a
// signed 32-bit size.
std::vector<uint8_t> layout(const std::vector<item_input>& items);

// True when the header carries the MAC tag.
bool has_mac_tag(const uint8_t* image);

// Turns a plain image into the stored form: with a MAC key, stores the MAC tag
// and the MAC; then stores the CRC (which covers the MAC), appends fill up to a
// whole block and encrypts the area after the header in one chain. The
// `img_size` field must already be set and no larger than the vector. False
// only when the MAC cannot be computed.
bool seal(std::vector<uint8_t>& image, const uint8_t* key, const uint8_t* iv, const uint8_t* mac_key = nullptr);

}  // namespace res_image
