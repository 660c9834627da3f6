// flowpack list: checks an image exactly as pkgburner installs it (Lua items
// are compiled, file items are not written) and lists its items.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <lua.hpp>

#include "flowpack_commands.h"
#include "image_mac.h"
#include "res_image.h"
#include "zrv_load_lua_flow.h"

namespace {

struct state_close {
    void operator()(lua_State* state) const { lua_close(state); }
};
struct buffer_free {
    void operator()(uint8_t* buffer) const { std::free(buffer); }
};

}  // namespace

int flowpack_list(const std::vector<std::string>& arguments) {
    flowpack_options options;
    if (!flowpack_parse_options(arguments, flowpack_option_set{.key = true}, options)) return kExitUsage;
    if (options.positional.size() != 1) {
        std::fputs("flowpack: list needs exactly one IMAGE\n", stderr);
        return kExitUsage;
    }
    if (!flowpack_load_key(options.key_file)) return kExitFailed;
    const char* path = options.positional[0].c_str();

    uint8_t* raw = nullptr;
    int32_t size = 0;
    const int read_result = save_file_as_buf(path, &raw, &size);
    if (read_result != 0) {
        std::fprintf(stderr, "flowpack: cannot read image %s (ret %d)\n", path, read_result);
        return kExitFailed;
    }
    const std::unique_ptr<uint8_t, buffer_free> buffer(raw);
    const std::unique_ptr<lua_State, state_close> state(luaL_newstate());
    if (!state) {
        std::fputs("flowpack: no memory for a Lua state\n", stderr);
        return kExitFailed;
    }
    luaL_openlibs(state.get());
    const int load_result = lua_item_decrypt_and_load(buffer.get(), size, state.get(), nullptr);
    if (load_result != 0) {
        std::fprintf(stderr, "\nflowpack: image %s rejected (ret %d)\n", path, load_result);
        return kExitFailed;
    }

    const res_image::res_img_header header = res_image::read_header(buffer.get());
    const int32_t item_count = header.item_count > 0 ? header.item_count : 0;
    // The installer has checked the MAC when the key file has a MAC key.
    const char* mac = !res_image::has_mac_tag(buffer.get()) ? ""
                      : macKeySet                           ? ", MAC verified"
                                                            : ", MAC not checked (no mac= in the key file)";
    std::printf("image %s: %d bytes, %d items, crc 0x%08x%s\n", path, header.img_size, item_count, header.crc, mac);
    for (int32_t index = 0; index < item_count; ++index) {
        const res_image::res_img_item item = res_image::read_item(buffer.get(), index);
        const char* name = reinterpret_cast<const char*>(item.name);
        if (res_image::kind_of(name) == res_image::item_kind::lua_module) {
            std::printf("%10d  lua   %s (module %s)\n", item.data_size, name,
                        res_image::module_name_of(name).c_str());
        } else {
            std::printf("%10d  file  %s\n", item.data_size, name);
        }
    }
    return kExitOk;
}
