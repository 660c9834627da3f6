// The Lua side of the flow host (state, host functions, entry call) and the
// resource image installer with its error report.
#include "zrv_load_lua_flow.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <new>
#include <span>
#include <vector>

#include "aes.h"
#include "crc32.h"
#include "flow_key.h"
#include "flow_memory.h"
#include "flow_sha256.h"
#include "flow_spawn.h"
#include "flow_wait.h"
#include "image_mac.h"
#include "image_sign.h"
#include "image_stream.h"
#include "res_image.h"
#include "util.h"

namespace {

// The functions a flow calls, under their global names.
struct host_function {
    const char* name;
    lua_CFunction function;
};
constexpr host_function kHostFunctions[] = {
    {"c_dbgMsg", c_dbgMsg},
    {"calc_img_crc", c_cal_crc32},
    {"wait_file_change", c_wait_file_change},
    {"monotonic_clock", c_monotonic_clock},
    {"sha256_file", c_sha256_file},
    {"run_program", c_run_program},
};

// calc_img_crc(path) skips the leading 32-bit CRC field of an image.
constexpr int32_t kDefaultCrcOffset = 4;
// The file is read whole and its size kept as a signed 32-bit number.
constexpr int64_t kMaxResourceSize = std::numeric_limits<int32_t>::max();

using namespace res_image;

// Truncates toward zero into [low, high]; NaN gives 0. Out-of-range values
// stay out of reach of the file rather than wrapping.
int64_t truncate_clamped(double value, int64_t low, int64_t high) {
    if (std::isnan(value)) return 0;
    const double truncated = std::trunc(value);
    if (truncated <= static_cast<double>(low)) return low;
    if (truncated >= static_cast<double>(high)) return high;
    return static_cast<int64_t>(truncated);
}

// Argument `index` as a number: integers exactly, others truncated; not a
// number (nil included) gives 0.
int64_t argument_as_integer(lua_State* L, int index, int64_t low, int64_t high) {
    if (lua_isinteger(L, index)) {
        const lua_Integer value = lua_tointeger(L, index);
        return value < low ? low : value > high ? high : value;
    }
    int is_number = 0;
    const lua_Number value = lua_tonumberx(L, index, &is_number);
    return is_number != 0 ? truncate_clamped(value, low, high) : 0;
}

struct buffer_free {
    void operator()(uint8_t* buffer) const { std::free(buffer); }
};

// Checks that the item table lies inside img_size. Logs and returns the fault, or 0.
int check_table(int32_t img_size, int32_t item_count) {
    if (item_count <= 0) return 0;
    const int64_t table_end = kHeaderSize + static_cast<int64_t>(item_count) * kItemSize;
    if (table_end > img_size) {
        ZRV_LOG_ERR("res item table of %d items past img sz 0x%x\n", item_count, img_size);
        return kImageTablePastEnd;
    }
    return 0;
}

// Checks that one record can be read in full: its data lie inside img_size
// and its name is safe to use. Returns the fault, or 0; logs it when `log`.
int check_item(const res_img_item& item, int32_t index, int32_t img_size, bool log) {
    if (!name_is_terminated(item.name)) {
        if (log) ZRV_LOG_ERR("res item[%d] name has no end within %d bytes\n", index, kNameSize);
        return kImageNameUnterminated;
    }
    const char* name = reinterpret_cast<const char*>(item.name);
    if (item.data_size < 0) {
        if (log) ZRV_LOG_ERR("res item[%d] %s data sz %d < 0\n", index, name, item.data_size);
        return kImageNegativeDataSize;
    }
    if (static_cast<int64_t>(item.data_offset) + item.data_size > img_size) {
        if (log) {
            ZRV_LOG_ERR("res item[%d] %s data 0x%x+0x%x past img sz 0x%x\n", index, name, item.data_offset,
                        item.data_size, img_size);
        }
        return kImageDataPastEnd;
    }
    if (kind_of(name) == item_kind::file && !is_contained_path(name)) {
        if (log) ZRV_LOG_ERR("res item[%d] %s leaves the unpack dir\n", index, name);
        return kImageNameEscapes;
    }
    return 0;
}

// The header checks, on the first bytes of an image of `available` bytes
// (only the first min(64, available) are read). Logs and returns the fault, or 0.
int check_header(const uint8_t* image, int64_t available, res_img_header* header) {
    if (available < kHeaderSize) {
        ZRV_LOG_ERR("res buf sz 0x%x < header sz 0x%x\n", static_cast<int32_t>(available), kHeaderSize);
        return kImageBufferTooSmall;
    }
    if (!has_magic(image)) {
        ZRV_LOG_ERR("Err lua img magic\n");
        return -62;
    }
    *header = read_header(image);
    if (header->img_size > available) {
        ZRV_LOG_ERR("res format img sz 0x%x > bufSz 0x%x\n", header->img_size, static_cast<int32_t>(available));
        return -66;
    }
    if (header->img_size < kHeaderSize) {
        ZRV_LOG_ERR("res format img sz 0x%x < header sz 0x%x\n", header->img_size, kHeaderSize);
        return kImageSizeBelowHeader;
    }
    const int64_t area = encrypted_area_size(header->img_size);
    if (kHeaderSize + area > available) {
        ZRV_LOG_ERR("res encrypted area 0x%llx past bufSz 0x%x\n", static_cast<unsigned long long>(area),
                    static_cast<int32_t>(available));
        return kImageAreaPastBuffer;
    }
    return 0;
}

int check_crc(uint32_t stored, uint32_t computed) {
    if (computed != stored) {
        ZRV_LOG_ERR("crc err, ori 0x%8x != gen 0x%8x\n", stored, computed);
        // Mostly a package made with another key; say so in words.
        ZRV_LOG_ERR("the image does not decrypt to a valid image with this key (wrong key or damaged image)\n");
        return -74;
    }
    return 0;
}

// With verify keys, the trailer found after the encrypted area (`available`
// bytes of it, at most a trailer's) must be signed by one of them; the image
// itself is compared with it after each pass. Logs and returns the fault, or
// 0; *signer is the verify key that signed.
int check_signature_trailer(const uint8_t* trailer, std::size_t available, int* signer) {
    const image_sign::trailer_check check = image_sign::check_trailer(trailer, available);
    switch (check.fault) {
    case image_sign::trailer_fault::none:
        *signer = check.key_index;
        return 0;
    case image_sign::trailer_fault::missing:
        ZRV_LOG_ERR("res image is not signed, but the key file lists verify keys: refused\n");
        return kImageUnsigned;
    case image_sign::trailer_fault::cut_short:
        ZRV_LOG_ERR("res image signature is cut short (%d of %d bytes): refused\n", static_cast<int>(available),
                    image_sign::kTrailerSize);
        return kImageSignatureCutShort;
    case image_sign::trailer_fault::unknown_key: {
        const std::string key = flow_verify_line(trailer + image_sign::kKeyOffset);
        ZRV_LOG_ERR("res image is signed by a key not listed in the key file (%s): refused\n", key.c_str());
        return kImageSignerUnknown;
    }
    case image_sign::trailer_fault::bad_signature:
        ZRV_LOG_ERR("res image signature is not valid (signature damaged or forged): refused\n");
        return kImageSignatureInvalid;
    }
    return kImageSignatureInvalid;
}

// The image as read against its checked trailer. Logs and returns the fault, or 0.
int check_signed_content(const uint8_t* trailer, const uint8_t* header, image_sign::digests* digests) {
    if (digests == nullptr) return 0;
    uint8_t table[image_sign::kDigestSize];
    uint8_t data[image_sign::kDigestSize];
    digests->finish(table, data);
    const uint8_t* signed_header = trailer + image_sign::kHeaderCopyOffset - kCrcCoveredFrom;
    switch (image_sign::compare(trailer, header, table, data)) {
    case image_sign::content_fault::none:
        return 0;
    case image_sign::content_fault::item_count:
        ZRV_LOG_ERR("res image has %d items, but %d were signed: refused\n", read_header(header).item_count,
                    static_cast<int32_t>(load_le32(signed_header + kItemCountOffset)));
        break;
    case image_sign::content_fault::img_size:
        ZRV_LOG_ERR("res image is not the one its signature was made for (img sz 0x%x, signed 0x%x): refused\n",
                    read_header(header).img_size, load_le32(signed_header + kImgSizeOffset));
        break;
    case image_sign::content_fault::header:
        ZRV_LOG_ERR("res image header changed after signing: refused\n");
        break;
    case image_sign::content_fault::item_table:
        ZRV_LOG_ERR("res image item table changed after signing: refused\n");
        break;
    case image_sign::content_fault::item_data:
        ZRV_LOG_ERR("res image item data changed after signing: refused\n");
        break;
    }
    return kImageChangedAfterSigning;
}

// The signature check of one pass: the trailer as checked before the passes,
// and the digests of what this pass reads.
struct signature_pass {
    const uint8_t* trailer = nullptr;  // null without verify keys
    std::unique_ptr<image_sign::digests> digests;
    signature_pass(const uint8_t* checked_trailer, const uint8_t* header) : trailer(checked_trailer) {
        if (trailer != nullptr) digests = std::make_unique<image_sign::digests>(header);
    }
    int check(const uint8_t* header) { return trailer != nullptr ? check_signed_content(trailer, header, digests.get()) : 0; }
};

// With a MAC key, the image must carry the MAC tag and a MAC equal to the one
// computed over what was read (`mac`, fed by the caller); without one the
// reserved bytes are not interpreted. Logs and returns the fault, or 0.
int check_mac(const uint8_t* header, image_mac::context* mac) {
    if (mac == nullptr) return 0;
    if (!has_mac_tag(header)) {
        ZRV_LOG_ERR("res image has no MAC, but the key file holds a mac key: refused\n");
        return kImageMacMissing;
    }
    uint8_t computed[image_mac::kSize];
    if (!mac->finish(computed)) {
        ZRV_LOG_ERR("Fail in compute res image MAC\n");
        return kImageMacUnavailable;
    }
    const bool same = image_mac::matches(header, computed);
    flow_key_wipe(computed, sizeof computed);
    if (!same) {
        ZRV_LOG_ERR("res image MAC mismatch (image changed, or another mac key): refused\n");
        return kImageMacMismatch;
    }
    return 0;
}

// An error outside any protected call (out of memory while the host builds
// the argument table, say) ends the run with a message instead of abort().
int report_panic(lua_State* L) {
    const char* message = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "(no message)";
    ZRV_LOG_ERR("Unprotected Lua error: %s\n", message);
    std::exit(1);
}

// A MAC computation when this run has a MAC key, else none.
std::unique_ptr<image_mac::context> start_mac() {
    return macKeySet ? std::make_unique<image_mac::context>(macKey) : nullptr;
}

// Pushes package.preload and stores its stack index. 0 or kImageNoPreloadTable.
int push_preload(lua_State* L, int* preload) {
    if (lua_getglobal(L, "package") != LUA_TTABLE || lua_getfield(L, -1, "preload") != LUA_TTABLE) {
        ZRV_LOG_ERR("Fail in get table package.preload\n");
        return kImageNoPreloadTable;
    }
    *preload = lua_gettop(L);
    return 0;
}

// Compiles one Lua item into package.preload under its module name. 0, or
// the load status after logging it with the Lua message.
int load_lua_item(lua_State* L, int preload, const char* name, const char* data, std::size_t size) {
    const std::string module = module_name_of(name);
    lua_settop(L, preload);
    const int status = luaL_loadbufferx(L, data, size, module.c_str(), nullptr);
    if (status != LUA_OK) {
        ZRV_LOG_ERR("err(%d) while load item[%s]\n", status, module.c_str());
        print_error(L);
        return status;
    }
    lua_setfield(L, preload, module.c_str());
    return 0;
}

int report_file_item_failure(const std::string& target) {
    ZRV_LOG_ERR("Fail save buf as %s\n", target.c_str());
    return -106;
}

// The size of the resource file as the reader takes it. 0, -132 or -134.
int resource_size(const char* path, int32_t* size) {
    const int64_t file_size = get_filesize(path);
    if (file_size == 0) {
        ZRV_LOG_ERR("Fail in get_filesize %s\n", path);
        return -132;
    }
    if (file_size < 0 || file_size > kMaxResourceSize) {
        ZRV_LOG_ERR("res file %s sz 0x%llx too large\n", path, static_cast<unsigned long long>(file_size));
        return kReadTooLarge;
    }
    *size = static_cast<int32_t>(file_size);
    return 0;
}

FILE* open_resource(const char* path) {
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) ZRV_LOG_ERR("Fail open file %s\n", path);
    return file;
}

int report_short_read(const char* path) {
    ZRV_LOG_ERR("Fail in read file %s\n", path);
    return -142;
}

// An item as the first pass read it, for the second.
struct streamed_item {
    int32_t index;
    int32_t data_size;
    uint32_t data_offset;
    std::string name;
    item_kind kind;
};

// First pass: decrypts the whole image through the chunk buffer, computes its
// CRC and checks every record, keeping the records. Logs and returns the
// first fault, or 0; a read failure sets *read_failed.
int first_pass(int fd, const char* path, const uint8_t* head, const uint8_t* trailer, const res_img_header& header,
               std::span<uint8_t> chunk, std::vector<streamed_item>& items, bool* read_failed) {
    const int32_t img_size = header.img_size;
    const int32_t count = header.item_count > 0 ? header.item_count : 0;
    const int64_t table_end = kHeaderSize + static_cast<int64_t>(count) * kItemSize;
    const bool table_fits = table_end <= img_size;
    int32_t fault_index = -1;
    uint8_t fault_record[kItemSize];
    // Pieces after the header start on record boundaries and hold whole records.
    auto visit = [&](int64_t offset, const uint8_t* data, std::size_t length) {
        if (!table_fits || fault_index >= 0) return;
        const int64_t end = std::min<int64_t>(offset + static_cast<int64_t>(length), table_end);
        for (int64_t at = std::max<int64_t>(offset, kHeaderSize); at + kItemSize <= end && fault_index < 0;
             at += kItemSize) {
            const uint8_t* record = data + (at - offset);
            const int32_t index = static_cast<int32_t>((at - kHeaderSize) / kItemSize);
            const res_img_item item = read_record(record);
            if (check_item(item, index, img_size, false) != 0) {
                fault_index = index;
                std::memcpy(fault_record, record, kItemSize);
                return;
            }
            const char* name = reinterpret_cast<const char*>(item.name);
            items.push_back({index, item.data_size, item.data_offset, name, kind_of(name)});
        }
    };
    uint32_t crc = 0;
    const std::unique_ptr<image_mac::context> mac = start_mac();
    signature_pass signature(trailer, head);
    if (!image_stream::read_pass(fd, img_size, chunk, visit, &crc, mac.get(), signature.digests.get())) {
        *read_failed = true;
        return report_short_read(path);
    }
    if (const int fault = signature.check(head); fault != 0) return fault;
    if (const int fault = check_crc(header.crc, crc); fault != 0) return fault;
    if (const int fault = check_mac(head, mac.get()); fault != 0) return fault;
    if (const int fault = check_table(img_size, count); fault != 0) return fault;
    if (fault_index >= 0) return check_item(read_record(fault_record), fault_index, img_size, true);
    return 0;
}

// Second pass: decrypts the image again, routing each item's bytes to its
// staged file or its Lua source, and checks the CRC once more; only then are
// the items installed, in table order. Logs and returns the first fault, or 0.
int second_pass(int fd, const char* path, const uint8_t* head, const uint8_t* trailer, const res_img_header& header,
                std::span<uint8_t> chunk, std::vector<streamed_item>& items, lua_State* L, const char* unpackDir,
                bool* read_failed) {
    int preload = 0;
    if (L != nullptr) {
        if (const int fault = push_preload(L, &preload); fault != 0) return fault;
    }
    image_stream::file_stage stage(unpackDir != nullptr ? unpackDir : "");
    std::vector<std::string> sources(items.size());
    std::vector<std::size_t> routed;
    for (std::size_t at = 0; at < items.size(); ++at) {
        const streamed_item& item = items[at];
        const bool wanted = item.kind == item_kind::file ? unpackDir != nullptr : L != nullptr;
        if (!wanted) continue;
        if (item.kind == item_kind::file) stage.add(item.index);
        if (item.data_size > 0) routed.push_back(at);
    }
    std::stable_sort(routed.begin(), routed.end(),
                     [&](std::size_t a, std::size_t b) { return items[a].data_offset < items[b].data_offset; });
    std::size_t next = 0;
    std::vector<std::size_t> active;
    auto visit = [&](int64_t offset, const uint8_t* data, std::size_t length) {
        const int64_t end = offset + static_cast<int64_t>(length);
        while (next < routed.size() && items[routed[next]].data_offset < end) active.push_back(routed[next++]);
        for (std::size_t at : active) {
            const streamed_item& item = items[at];
            const int64_t first = std::max<int64_t>(offset, item.data_offset);
            const int64_t last = std::min<int64_t>(end, static_cast<int64_t>(item.data_offset) + item.data_size);
            if (first >= last) continue;
            const uint8_t* piece = data + (first - offset);
            const std::size_t piece_length = static_cast<std::size_t>(last - first);
            if (item.kind == item_kind::file) {
                stage.append(item.index, piece, piece_length);
            } else {
                sources[at].append(reinterpret_cast<const char*>(piece), piece_length);
            }
        }
        std::erase_if(active, [&](std::size_t at) {
            return static_cast<int64_t>(items[at].data_offset) + items[at].data_size <= end;
        });
    };
    uint32_t crc = 0;
    const std::unique_ptr<image_mac::context> mac = start_mac();
    signature_pass signature(trailer, head);
    if (!image_stream::read_pass(fd, header.img_size, chunk, visit, &crc, mac.get(), signature.digests.get())) {
        *read_failed = true;
        return report_short_read(path);
    }
    // A file changed since the first pass is refused here, with nothing installed.
    if (const int fault = signature.check(head); fault != 0) return fault;
    if (const int fault = check_crc(header.crc, crc); fault != 0) return fault;
    if (const int fault = check_mac(head, mac.get()); fault != 0) return fault;

    for (std::size_t at = 0; at < items.size(); ++at) {
        const streamed_item& item = items[at];
        if (item.kind == item_kind::file) {
            if (unpackDir == nullptr) continue;
            const std::string target = std::string(unpackDir) + item.name;
            const image_stream::file_stage::state state = stage.state_of(item.index);
            if (state == image_stream::file_stage::state::write_failed) {
                ZRV_LOG_ERR("Fail write %d bytes to %s\n", static_cast<int>(item.data_size), target.c_str());
                return report_file_item_failure(target);
            }
            if (state != image_stream::file_stage::state::ok || !stage.place(item.index, target)) {
                report_open_failure(target.c_str());
                return report_file_item_failure(target);
            }
            continue;
        }
        if (L == nullptr) continue;
        std::string source = std::move(sources[at]);
        if (const int status = load_lua_item(L, preload, item.name.c_str(), source.data(), source.size());
            status != 0) {
            return status;
        }
    }
    return 0;
}

}  // namespace

extern "C" {

int zrv_lua_state_init(lua_State** L) {
    // The allocator with the run's memory limit (flow_memory.h).
    lua_State* state = lua_newstate(flow_memory_alloc, &FlowMemory);
    if (state == nullptr) {
        ZRV_LOG_ERR("Fail in new l state\n");
        return -221;
    }
    lua_atpanic(state, report_panic);
    luaL_openlibs(state);
    for (const host_function& function : kHostFunctions) {
        lua_pushcfunction(state, function.function);
        lua_setglobal(state, function.name);
    }
    *L = state;
    return 0;
}

int zrv_lua_call_loader(lua_State* L, const char* name, int* index) {
    const int k = *index;
    if (lua_getglobal(L, "package") != LUA_TTABLE) {
        ZRV_LOG_ERR("Fail in get table package\n");
        return -270;
    }
    if (lua_getfield(L, -1, "preload") != LUA_TTABLE) {
        ZRV_LOG_ERR("Fail in get table package.preload\n");
        return -275;
    }
    if (lua_getfield(L, -1, name) != LUA_TFUNCTION) {
        ZRV_LOG_ERR("Fail in get loader(%s)\n", name);
        return -280;
    }
    // Loader below the argument table; drop "package" and "preload".
    lua_rotate(L, k, 1);
    lua_settop(L, k + 1);
    if (lua_pcall(L, 1, LUA_MULTRET, 0) != LUA_OK) {
        print_error(L);
        return -290;
    }
    return lua_toboolean(L, k) != 0 ? 0 : 1;
}

int c_dbgMsg(lua_State* L) {
    if (lua_gettop(L) < 2) {
        ZRV_LOG_ERR("need 2 arg for c_dbgMsg\n");
        lua_pushnil(L);
        return 1;
    }
    const char* tag = luaL_checklstring(L, 1, nullptr);
    const char* message = luaL_checklstring(L, 2, nullptr);
    zrv_log_out(tag, "%s", message);
    lua_pushboolean(L, 1);
    return 1;
}

int c_cal_crc32(lua_State* L) {
    const int arguments = lua_gettop(L);
    const char* path = luaL_checklstring(L, 1, nullptr);
    // Offsets and sizes are taken in 64 bits. A value beyond that range is
    // clamped to a bound the file cannot satisfy, so it fails rather than
    // naming other bytes; a negative size is refused the same way.
    int64_t offset = kDefaultCrcOffset;
    if (arguments >= 2) {
        offset = argument_as_integer(L, 2, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
    }
    uint64_t size = 0;
    if (arguments >= 3) {
        const int64_t wide = argument_as_integer(L, 3, std::numeric_limits<int64_t>::min(),
                                                 std::numeric_limits<int64_t>::max());
        size = static_cast<uint64_t>(wide);
    }
    const uint32_t crc = calc_img_crc(path, offset, size);
    if (crc == 0) {
        lua_pushnil(L);
    } else {
        lua_pushinteger(L, static_cast<lua_Integer>(crc));
    }
    return 1;
}

void print_error(lua_State* L) {
    const int type = lua_type(L, -1);
    if (type == LUA_TSTRING || type == LUA_TNUMBER) {
        zrv_log_out(kMsgTag, "%s", lua_tolstring(L, -1, nullptr));
    } else {
        // No string form; a __tostring call could itself raise, so name the type.
        zrv_log_out(kMsgTag, "(error object is a %s value)", luaL_typename(L, -1));
    }
    lua_pop(L, 1);
}

void _decrypt_cbc(uint8_t* data, uint32_t length) {
    AES_ctx ctx;
    AES_init_ctx_iv(&ctx, keyCbc, iv);
    AES_CBC_decrypt_buffer(&ctx, data, length);
    flow_key_wipe(&ctx, sizeof ctx);
}

int save_file_as_buf(const char* path, uint8_t** buffer, int32_t* size) {
    int32_t length = 0;
    if (const int fault = resource_size(path, &length); fault != 0) return fault;
    std::unique_ptr<uint8_t, buffer_free> data(static_cast<uint8_t*>(std::malloc(static_cast<std::size_t>(length))));
    if (!data) {
        ZRV_LOG_ERR("Fail in alloc buf at sz 0x%x\n", length);
        return -137;
    }
    FILE* file = open_resource(path);
    if (file == nullptr) return kReadOpenFailed;
    const std::size_t got = std::fread(data.get(), 1, static_cast<std::size_t>(length), file);
    std::fclose(file);
    if (got != static_cast<std::size_t>(length)) return report_short_read(path);
    *buffer = data.release();
    *size = length;
    return 0;
}

int lua_item_decrypt_and_load(uint8_t* buffer, int32_t bufferSize, lua_State* L, const char* unpackDir) {
    res_img_header header{};
    if (const int fault = check_header(buffer, bufferSize, &header); fault != 0) return fault;
    if (verifyKeyCount > 0) {
        const int64_t at = image_sign::trailer_offset(header.img_size);
        const uint8_t* trailer = buffer + at;
        int signer = -1;
        if (const int fault = check_signature_trailer(trailer, static_cast<std::size_t>(bufferSize - at), &signer);
            fault != 0) {
            return fault;
        }
        image_sign::digests digests(buffer);
        digests.feed(0, buffer, static_cast<std::size_t>(at));
        if (const int fault = check_signed_content(trailer, buffer, &digests); fault != 0) return fault;
    }
    _decrypt_cbc(buffer + kHeaderSize, static_cast<uint32_t>(header.img_size - kHeaderSize));
    const uint32_t computed = calc_buf_crc(buffer + kCrcCoveredFrom, static_cast<uint32_t>(header.img_size - kCrcCoveredFrom));
    if (const int fault = check_crc(header.crc, computed); fault != 0) return fault;
    const std::unique_ptr<image_mac::context> mac = start_mac();
    if (mac) mac->feed(0, buffer, static_cast<std::size_t>(header.img_size));
    if (const int fault = check_mac(buffer, mac.get()); fault != 0) return fault;
    const int32_t item_count = header.item_count;
    if (const int fault = check_table(header.img_size, item_count); fault != 0) return fault;
    for (int32_t index = 0; index < item_count; ++index) {
        if (const int fault = check_item(read_item(buffer, index), index, header.img_size, true); fault != 0) {
            return fault;
        }
    }

    int preload = 0;
    if (L != nullptr) {
        if (const int fault = push_preload(L, &preload); fault != 0) return fault;
    }
    for (int32_t index = 0; index < item_count; ++index) {
        const res_img_item item = read_item(buffer, index);
        const char* name = reinterpret_cast<const char*>(item.name);
        const uint8_t* data = buffer + item.data_offset;
        if (kind_of(name) == item_kind::file) {
            if (unpackDir == nullptr) continue;
            const std::string target = std::string(unpackDir) + name;
            if (_save_stream_as_file(item.data_size, target.c_str(), data) != 0) {
                return report_file_item_failure(target);
            }
            continue;
        }
        if (L == nullptr) continue;
        if (const int status = load_lua_item(L, preload, name, reinterpret_cast<const char*>(data),
                                             static_cast<std::size_t>(item.data_size));
            status != 0) {
            return status;
        }
    }
    return 0;
}

// Two streaming passes through one chunk buffer, so memory stays flat
// whatever the image size: the first checks the whole image, the second
// decrypts it again and installs it, checking the CRC once more so that a
// file changed in between installs nothing.
int lua_item_decrypt_and_load_file(const char* path, lua_State* L, const char* unpackDir) {
    return image_install_file(path, L, unpackDir, nullptr);
}

}  // extern "C"

// With verify keys, reads the trailer after the encrypted area (as much of it
// as the file holds) and checks its signature, before anything is decrypted.
// Returns the fault, or 0; *read_failed on a read error.
static int read_signature_trailer(int fd, const char* path, int32_t file_size, const res_img_header& header,
                                  uint8_t (&trailer)[image_sign::kTrailerSize], int* signer, bool* read_failed) {
    const int64_t at = image_sign::trailer_offset(header.img_size);
    const std::size_t available =
        static_cast<std::size_t>(std::clamp<int64_t>(file_size - at, 0, image_sign::kTrailerSize));
    if (!image_stream::read_at(fd, trailer, available, at)) {
        *read_failed = true;
        return report_short_read(path);
    }
    return check_signature_trailer(trailer, available, signer);
}

int image_install_file(const char* path, lua_State* L, const char* unpackDir, image_install_report* report) {
    int read_result = 0;
    int load_result = 0;
    int32_t size = 0;
    read_result = resource_size(path, &size);
    const std::size_t chunk_size = image_stream::chunk_size_for(size);
    const std::unique_ptr<uint8_t[]> chunk(read_result == 0 ? new (std::nothrow) uint8_t[chunk_size] : nullptr);
    if (read_result == 0 && !chunk) {
        ZRV_LOG_ERR("Fail in alloc buf at sz 0x%x\n", static_cast<int>(chunk_size));
        read_result = -137;
    }
    FILE* file = read_result == 0 ? open_resource(path) : nullptr;
    if (read_result == 0 && file == nullptr) read_result = kReadOpenFailed;
    if (read_result == 0) {
        const int fd = fileno(file);
        uint8_t head[kHeaderSize];
        const std::size_t head_length = std::min<std::size_t>(sizeof head, static_cast<std::size_t>(size));
        const std::span<uint8_t> buffer(chunk.get(), chunk_size);
        res_img_header header{};
        std::vector<streamed_item> items;
        bool read_failed = false;
        uint8_t trailer[image_sign::kTrailerSize];
        const uint8_t* checked_trailer = verifyKeyCount > 0 ? trailer : nullptr;
        int signer = -1;
        if (!image_stream::read_at(fd, head, head_length, 0)) {
            read_result = report_short_read(path);
        } else if ((load_result = check_header(head, size, &header)) == 0 &&
                   (checked_trailer == nullptr ||
                    (load_result = read_signature_trailer(fd, path, size, header, trailer, &signer, &read_failed)) == 0) &&
                   (load_result = first_pass(fd, path, head, checked_trailer, header, buffer, items, &read_failed)) == 0) {
            load_result = second_pass(fd, path, head, checked_trailer, header, buffer, items, L, unpackDir, &read_failed);
        }
        if (load_result == 0 && !read_failed && report != nullptr) {
            report->header = header;
            report->mac_tag = has_mac_tag(head);
            report->signer = signer;
            uint8_t tag[image_sign::kTagSize] = {};
            const int64_t at = image_sign::trailer_offset(header.img_size);
            report->signed_image = at + image_sign::kTrailerSize <= size && image_stream::read_at(fd, tag, sizeof tag, at) &&
                                   std::memcmp(tag, image_sign::kTag, sizeof tag) == 0;
            for (const streamed_item& item : items) report->items.push_back({item.name, item.data_size});
        }
        if (read_failed) {
            read_result = load_result;
            load_result = 0;
        }
    }
    if (file != nullptr) std::fclose(file);
    if (read_result != 0) {
        ZRV_LOG_ERR("Fail save res to buf, path[%s], ret %d\n", path, read_result);
        return -156;
    }
    if (load_result != 0) {
        ZRV_LOG_ERR("Fail in decrypt and load buf as lua, ret %d\n", load_result);
        return -161;
    }
    return 0;
}


