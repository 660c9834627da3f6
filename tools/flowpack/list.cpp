// flowpack list: checks an image with the installer pkgburner uses (the same
// streaming passes; Lua items are compiled, file items are not written) and
// lists its items.
#include <cstdio>
#include <memory>

#include <lua.hpp>

#include "flow_key.h"
#include "flowpack_commands.h"
#include "image_mac.h"
#include "image_sign.h"
#include "res_image.h"
#include "zrv_load_lua_flow.h"

namespace {

// Deleter for the unique_ptr in flowpack_list, so that the Lua state is closed on each return path
// after its creation; unique_ptr does not call it for a null pointer.
struct state_close {
    void operator()(lua_State* state) const { lua_close(state); }
};

// What the listing says of the MAC and the signature, as checked (or not)
// with this key file.
std::string authenticity(const image_install_report& report) {
    std::string text;
    if (report.mac_tag) text += macKeySet ? ", MAC verified" : ", MAC not checked (no mac= in the key file)";
    // signer is an index into verifyKeys, and a negative value means that no key confirmed a
    // signature, so this test also guards the subscript.
    if (report.signer >= 0) {
        text += ", signature verified by " + flow_verify_line(verifyKeys[report.signer]);
    } else if (report.signed_image) {
        text += ", signed (not checked: no verify= in the key file)";
    }
    return text;
}

}  // namespace

int flowpack_list(const std::vector<std::string>& arguments) {
    flowpack_options options;
    if (!flowpack_parse_options(arguments, flowpack_option_set{.key = true}, options)) return kExitUsage;
    if (options.positional.size() != 1) {
        std::fputs("flowpack: list needs exactly one IMAGE\n", stderr);
        return kExitUsage;
    }
    // Must come before the image is checked: authenticity() words its result by macKeySet and
    // verifyKeys, which describe the loaded key file.
    if (!flowpack_load_key(options.key_file)) return kExitFailed;
    const char* path = options.positional[0].c_str();

    const std::unique_ptr<lua_State, state_close> state(luaL_newstate());
    if (!state) {
        std::fputs("flowpack: no memory for a Lua state\n", stderr);
        return kExitFailed;
    }
    luaL_openlibs(state.get());
    image_install_report report;
    // The header and items in the report are printed only after a result of 0, so a rejected image
    // gives an error line and no listing.
    const int result = image_install_file(path, state.get(), nullptr, &report);
    if (result != 0) {
        std::fprintf(stderr, "\nflowpack: image %s rejected (ret %d)\n", path, result);
        return kExitFailed;
    }

    // Clamps a negative count for display, so -1 is printed as 0 items. The loop below does not
    // depend on it; it walks report.items.
    const int32_t item_count = report.header.item_count > 0 ? report.header.item_count : 0;
    std::printf("image %s: %d bytes, %d items, crc 0x%08x%s\n", path, report.header.img_size, item_count,
                report.header.crc, authenticity(report).c_str());
    for (const image_install_report::item& item : report.items) {
        const char* name = item.name.c_str();
        // The kind is derived from the item name alone, and a Lua item also shows the module name
        // it provides.
        if (res_image::kind_of(name) == res_image::item_kind::lua_module) {
            std::printf("%10d  lua   %s (module %s)\n", item.data_size, name, res_image::module_name_of(name).c_str());
        } else {
            std::printf("%10d  file  %s\n", item.data_size, name);
        }
    }
    return kExitOk;
}
