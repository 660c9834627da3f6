// Field access, item naming and the writer's side of the resource image.
#include "res_image.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "aes.h"
#include "crc32.h"
#include "image_mac.h"

namespace res_image {

// Translates between the stored bytes of a resource image and small structs, judges item names,
// and builds images for writing. On the writing side layout_head fixes every size and offset,
// layout appends the item data, and seal then turns that plain image into the stored form in
// place. On the reading side the accessors take bare pointers and check no bounds, so a caller
// must have checked the header and the table extent first. Numbers are assembled byte by byte,
// which makes the result independent of the host's byte order and alignment.
uint32_t load_le32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void store_le32(uint8_t* bytes, uint32_t value) {
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
    bytes[2] = static_cast<uint8_t>(value >> 16);
    bytes[3] = static_cast<uint8_t>(value >> 24);
}

res_img_header read_header(const uint8_t* image) {
    return {load_le32(image + kCrcOffset), static_cast<int32_t>(load_le32(image + kImgSizeOffset)),
            static_cast<int32_t>(load_le32(image + kItemCountOffset))};
}

bool has_magic(const uint8_t* image) {
    return std::memcmp(image + kMagicOffset, kMagic, kMagicSize) == 0;
}

// The index is widened before the multiplication, because index 33554432 times 64 would already
// overflow 32 bits.
res_img_item read_item(const uint8_t* image, int32_t index) {
    return read_record(image + kHeaderSize + static_cast<int64_t>(index) * kItemSize);
}

// The returned name points into the record itself, so the item is usable only while those bytes
// stay in place.
res_img_item read_record(const uint8_t* record) {
    return {static_cast<int32_t>(load_le32(record + kDataSizeOffset)),
            load_le32(record + kDataOffsetOffset), record + kNameOffset};
}

int64_t encrypted_area_size(int32_t img_size) {
    const int64_t plain = static_cast<int64_t>(img_size) - kHeaderSize;
    // An img_size of 100 leaves 36 bytes after the header: (36 + 15) / 16 gives 3 blocks, so 48
    // bytes. An img_size of 64 gives 0.
    return (plain + kCipherBlock - 1) / kCipherBlock * kCipherBlock;
}

bool name_is_terminated(const uint8_t* name) {
    return std::memchr(name, '\0', kNameSize) != nullptr;
}

item_kind kind_of(std::string_view name) {
    // Only the text from the last dot counts: "a.lua.bin" is a file, and so is a name without a
    // dot.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return item_kind::file;
    const std::string_view extension = name.substr(dot);
    return extension == ".lua" || extension == ".zrv" ? item_kind::lua_module : item_kind::file;
}

std::string module_name_of(std::string_view name) {
    // Both cuts run in turn, so "a.lua.zrv" becomes "a.lua" and then "a". Different items can end
    // up with one module name, and the later one then replaces the earlier in package.preload.
    std::size_t cut = name.rfind(".zrv");
    if (cut != std::string_view::npos) name = name.substr(0, cut);
    cut = name.rfind(".lua");
    if (cut != std::string_view::npos) name = name.substr(0, cut);
    return std::string(name);
}

bool is_contained_path(std::string_view name) {
    if (!name.empty() && name.front() == '/') return false;
    while (true) {
        const std::size_t slash = name.find('/');
        // Whole components are compared, so "a/../b" is refused at its second component while
        // "..a/b" passes. Without a further slash, substr takes the rest of the name as the last
        // component.
        if (name.substr(0, slash) == "..") return false;
        if (slash == std::string_view::npos) return true;
        name = name.substr(slash + 1);
    }
}

std::vector<uint8_t> layout_head(const std::vector<item_entry>& entries) {
    int64_t total = kHeaderSize + static_cast<int64_t>(entries.size()) * kItemSize;
    for (const item_entry& entry : entries) {
        if (entry.size > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return {};
        total += static_cast<int64_t>(entry.size);
    }
    // Room for the fill of the last block must stay within the signed 32-bit size.
    if (total > std::numeric_limits<int32_t>::max() - kCipherBlock) return {};

    // Zero filling leaves the CRC, the reserved bytes and the MAC fields at 0 until seal sets
    // them.
    uint8_t header[kHeaderSize] = {};
    std::memcpy(header + kMagicOffset, kMagic, kMagicSize);
    store_le32(header + kImgSizeOffset, static_cast<uint32_t>(total));
    store_le32(header + kItemCountOffset, static_cast<uint32_t>(entries.size()));
    std::vector<uint8_t> head(header, header + kHeaderSize);
    head.reserve(kHeaderSize + entries.size() * kItemSize);
    // Data start right after the table. Two items of 10 and 5 bytes get offsets 64 + 128 = 192 and
    // 202, and img_size is 207.
    uint64_t data_offset = kHeaderSize + entries.size() * kItemSize;
    for (const item_entry& entry : entries) {
        uint8_t record[kItemSize] = {};
        store_le32(record + kDataSizeOffset, static_cast<uint32_t>(entry.size));
        store_le32(record + kDataOffsetOffset, static_cast<uint32_t>(data_offset));
        // At most 31 bytes are copied, so the last byte of the zeroed field remains as the
        // terminator.
        std::memcpy(record + kNameOffset, entry.name.data(), std::min<std::size_t>(entry.name.size(), kNameSize - 1));
        head.insert(head.end(), record, record + kItemSize);
        data_offset += entry.size;
    }
    return head;
}

std::vector<uint8_t> layout(const std::vector<item_input>& items) {
    std::vector<item_entry> entries;
    // The entries only view the names held by `items`, which outlives them here.
    for (const item_input& item : items) entries.push_back({item.name, item.data.size()});
    std::vector<uint8_t> image = layout_head(entries);
    // A successful head holds at least the 64 header bytes, so an empty one can only mean failure.
    if (image.empty()) return {};
    image.reserve(load_le32(image.data() + kImgSizeOffset));
    for (const item_input& item : items) image.insert(image.end(), item.data.begin(), item.data.end());
    return image;
}

bool has_mac_tag(const uint8_t* image) {
    return std::memcmp(image + kMacTagOffset, kMacTag, kMacTagSize) == 0;
}

// The order is fixed: the CRC covers the MAC bytes, and both are computed over plain data, so
// encryption comes last. A failed MAC returns with the tag already written and nothing encrypted.
bool seal(std::vector<uint8_t>& image, const uint8_t* key, const uint8_t* iv, const uint8_t* mac_key) {
    const int32_t img_size = read_header(image.data()).img_size;
    if (mac_key != nullptr) {
        std::memcpy(image.data() + kMacTagOffset, kMacTag, kMacTagSize);
        if (!image_mac::compute(mac_key, image.data(), img_size, image.data() + kMacOffset)) return false;
    }
    // The length ends at img_size, so the fill added below is outside the CRC.
    store_le32(image.data() + kCrcOffset,
               calc_buf_crc(image.data() + kCrcCoveredFrom, static_cast<uint32_t>(img_size - kCrcCoveredFrom)));
    const int64_t area = encrypted_area_size(img_size);
    if (static_cast<int64_t>(image.size()) < kHeaderSize + area) {
        image.resize(static_cast<std::size_t>(kHeaderSize + area), 0);
    }
    AES_ctx ctx;
    AES_init_ctx_iv(&ctx, key, iv);
    // The header stays plain, which lets a reader check magic and sizes before it decrypts
    // anything.
    AES_CBC_encrypt_buffer(&ctx, image.data() + kHeaderSize, static_cast<uint32_t>(area));
    // The context holds the expanded key; unlike a plain memset, this clearing is not optimized
    // away.
    explicit_bzero(&ctx, sizeof ctx);
    return true;
}

}  // namespace res_image
