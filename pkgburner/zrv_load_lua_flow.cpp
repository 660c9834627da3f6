// The Lua side of the flow host (state, host functions, entry call) and the
// resource image installer with its error report.
#include "zrv_load_lua_flow.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "aes.h"
#include "crc32.h"
#include "flow_key.h"
#include "res_image.h"
#include "util.h"

namespace {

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

// Checks that the decrypted image can be read in full: the table and every
// item lie inside img_size and every name is safe to use. Logs and returns
// the first fault, or 0.
int check_items(const uint8_t* image, int32_t img_size, int32_t item_count) {
    if (item_count <= 0) return 0;
    const int64_t table_end = kHeaderSize + static_cast<int64_t>(item_count) * kItemSize;
    if (table_end > img_size) {
        ZRV_LOG_ERR("res item table of %d items past img sz 0x%x\n", item_count, img_size);
        return kImageTablePastEnd;
    }
    for (int32_t index = 0; index < item_count; ++index) {
        const res_img_item item = read_item(image, index);
        if (!name_is_terminated(item.name)) {
            ZRV_LOG_ERR("res item[%d] name has no end within %d bytes\n", index, kNameSize);
            return kImageNameUnterminated;
        }
        const char* name = reinterpret_cast<const char*>(item.name);
        if (item.data_size < 0) {
            ZRV_LOG_ERR("res item[%d] %s data sz %d < 0\n", index, name, item.data_size);
            return kImageNegativeDataSize;
        }
        if (static_cast<int64_t>(item.data_offset) + item.data_size > img_size) {
            ZRV_LOG_ERR("res item[%d] %s data 0x%x+0x%x past img sz 0x%x\n", index, name, item.data_offset,
                        item.data_size, img_size);
            return kImageDataPastEnd;
        }
        if (kind_of(name) == item_kind::file && !is_contained_path(name)) {
            ZRV_LOG_ERR("res item[%d] %s leaves the unpack dir\n", index, name);
            return kImageNameEscapes;
        }
    }
    return 0;
}

}  // namespace

extern "C" {

int zrv_lua_state_init(lua_State** L) {
    lua_State* state = luaL_newstate();
    if (state == nullptr) {
        ZRV_LOG_ERR("Fail in new l state\n");
        return -221;
    }
    luaL_openlibs(state);
    lua_pushcfunction(state, c_dbgMsg);
    lua_setglobal(state, "c_dbgMsg");
    lua_pushcfunction(state, c_cal_crc32);
    lua_setglobal(state, "calc_img_crc");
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
    const int64_t file_size = get_filesize(path);
    if (file_size == 0) {
        ZRV_LOG_ERR("Fail in get_filesize %s\n", path);
        return -132;
    }
    if (file_size < 0 || file_size > kMaxResourceSize) {
        ZRV_LOG_ERR("res file %s sz 0x%llx too large\n", path, static_cast<unsigned long long>(file_size));
        return kReadTooLarge;
    }
    const int32_t length = static_cast<int32_t>(file_size);
    std::unique_ptr<uint8_t, buffer_free> data(static_cast<uint8_t*>(std::malloc(static_cast<std::size_t>(length))));
    if (!data) {
        ZRV_LOG_ERR("Fail in alloc buf at sz 0x%x\n", length);
        return -137;
    }
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        ZRV_LOG_ERR("Fail open file %s\n", path);
        return kReadOpenFailed;
    }
    const std::size_t got = std::fread(data.get(), 1, static_cast<std::size_t>(length), file);
    std::fclose(file);
    if (got != static_cast<std::size_t>(length)) {
        ZRV_LOG_ERR("Fail in read file %s\n", path);
        return -142;
    }
    *buffer = data.release();
    *size = length;
    return 0;
}

int lua_item_decrypt_and_load(uint8_t* buffer, int32_t bufferSize, lua_State* L, const char* unpackDir) {
    if (bufferSize < kHeaderSize) {
        ZRV_LOG_ERR("res buf sz 0x%x < header sz 0x%x\n", bufferSize, kHeaderSize);
        return kImageBufferTooSmall;
    }
    if (!has_magic(buffer)) {
        ZRV_LOG_ERR("Err lua img magic\n");
        return -62;
    }
    const res_img_header header = read_header(buffer);
    if (header.img_size > bufferSize) {
        ZRV_LOG_ERR("res format img sz 0x%x > bufSz 0x%x\n", header.img_size, bufferSize);
        return -66;
    }
    if (header.img_size < kHeaderSize) {
        ZRV_LOG_ERR("res format img sz 0x%x < header sz 0x%x\n", header.img_size, kHeaderSize);
        return kImageSizeBelowHeader;
    }
    const int64_t area = encrypted_area_size(header.img_size);
    if (kHeaderSize + area > bufferSize) {
        ZRV_LOG_ERR("res encrypted area 0x%llx past bufSz 0x%x\n", static_cast<unsigned long long>(area),
                    bufferSize);
        return kImageAreaPastBuffer;
    }
    _decrypt_cbc(buffer + kHeaderSize, static_cast<uint32_t>(header.img_size - kHeaderSize));
    const uint32_t computed = calc_buf_crc(buffer + kCrcCoveredFrom, static_cast<uint32_t>(header.img_size - kCrcCoveredFrom));
    if (computed != header.crc) {
        ZRV_LOG_ERR("crc err, ori 0x%8x != gen 0x%8x\n", header.crc, computed);
        return -74;
    }
    const int32_t item_count = header.item_count;
    if (const int fault = check_items(buffer, header.img_size, item_count); fault != 0) {
        return fault;
    }

    int preload = 0;
    if (L != nullptr) {
        if (lua_getglobal(L, "package") != LUA_TTABLE || lua_getfield(L, -1, "preload") != LUA_TTABLE) {
            ZRV_LOG_ERR("Fail in get table package.preload\n");
            return kImageNoPreloadTable;
        }
        preload = lua_gettop(L);
    }
    for (int32_t index = 0; index < item_count; ++index) {
        const res_img_item item = read_item(buffer, index);
        const char* name = reinterpret_cast<const char*>(item.name);
        const uint8_t* data = buffer + item.data_offset;
        if (kind_of(name) == item_kind::file) {
            if (unpackDir == nullptr) continue;
            const std::string target = std::string(unpackDir) + name;
            if (_save_stream_as_file(item.data_size, target.c_str(), data) != 0) {
                ZRV_LOG_ERR("Fail save buf as %s\n", target.c_str());
                return -106;
            }
            continue;
        }
        if (L == nullptr) continue;
        const std::string module = module_name_of(name);
        lua_settop(L, preload);
        const int status = luaL_loadbufferx(L, reinterpret_cast<const char*>(data),
                                            static_cast<std::size_t>(item.data_size), module.c_str(), nullptr);
        if (status != LUA_OK) {
            ZRV_LOG_ERR("err(%d) while load item[%s]\n", status, module.c_str());
            print_error(L);
            return status;
        }
        lua_setfield(L, preload, module.c_str());
    }
    return 0;
}

int lua_item_decrypt_and_load_file(const char* path, lua_State* L, const char* unpackDir) {
    uint8_t* raw = nullptr;
    int32_t size = 0;
    const int read_result = save_file_as_buf(path, &raw, &size);
    if (read_result != 0) {
        ZRV_LOG_ERR("Fail save res to buf, path[%s], ret %d\n", path, read_result);
        return -156;
    }
    const std::unique_ptr<uint8_t, buffer_free> buffer(raw);
    const int load_result = lua_item_decrypt_and_load(buffer.get(), size, L, unpackDir);
    if (load_result != 0) {
        ZRV_LOG_ERR("Fail in decrypt and load buf as lua, ret %d\n", load_result);
        return -161;
    }
    return 0;
}

}  // extern "C"
