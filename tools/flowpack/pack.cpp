// flowpack pack: collects the items and writes the resource image (see
// image_writer.h). Lua modules are read here, to be compiled; other files are
// read only while the image is written, so memory stays flat.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include <lua.hpp>

#include "flow_key.h"
#include "flowpack_commands.h"
#include "image_writer.h"
#include "res_image.h"

namespace {

namespace fs = std::filesystem;

// The module pkgburner calls; an image without it can only fail on the
// production PC.
constexpr char kEntryModule[] = "pkgburner";

struct state_close {
    void operator()(lua_State* state) const { lua_close(state); }
};

// What the items collected so far need to be checked against.
struct collection {
    std::vector<pack_item> items;
    std::set<std::string> names;
    // Lua module name -> the item that provides it.
    std::map<std::string, std::string> modules;
    std::unique_ptr<lua_State, state_close> lua{luaL_newstate()};
};

// Compiles a Lua item the way pkgburner loads it, so that a syntax error is
// refused here with its file and line instead of failing on the production PC.
bool compiles(const fs::path& path, const std::vector<uint8_t>& source, lua_State* lua) {
    const std::string chunk_name = "@" + path.string();
    const int status = luaL_loadbufferx(lua, reinterpret_cast<const char*>(source.data()), source.size(),
                                        chunk_name.c_str(), nullptr);
    if (status == LUA_OK) {
        lua_pop(lua, 1);
        return true;
    }
    const char* message = lua_tostring(lua, -1);
    std::fprintf(stderr, "flowpack: Lua module does not compile: %s\n", message ? message : "(no message)");
    lua_pop(lua, 1);
    return false;
}

bool has_entry_module(const std::vector<pack_item>& items) {
    return std::any_of(items.begin(), items.end(), [](const pack_item& item) {
        return res_image::kind_of(item.name) == res_image::item_kind::lua_module &&
               res_image::module_name_of(item.name) == kEntryModule;
    });
}

// Adds one file as an item named after the file.
bool add_file(const fs::path& path, collection& collected) {
    const std::string name = path.filename().string();
    if (name.empty() || name.size() >= static_cast<std::size_t>(res_image::kNameSize)) {
        std::fprintf(stderr, "flowpack: item name %s must have 1 to %d characters\n", name.c_str(),
                     res_image::kNameSize - 1);
        return false;
    }
    if (!collected.names.insert(name).second) {
        std::fprintf(stderr, "flowpack: two items named %s\n", name.c_str());
        return false;
    }
    if (res_image::kind_of(name) == res_image::item_kind::lua_module) {
        // pkgburner installs one module per name: a second item of the same
        // module (a.lua beside a.zrv) would silently replace the first.
        const auto [other, added] = collected.modules.emplace(res_image::module_name_of(name), name);
        if (!added) {
            std::fprintf(stderr, "flowpack: items %s and %s are both Lua module %s\n", other->second.c_str(),
                         name.c_str(), other->first.c_str());
            return false;
        }
    }
    pack_item item;
    if (res_image::kind_of(name) == res_image::item_kind::lua_module) {
        std::vector<uint8_t> source;
        if (!flowpack_read_file(path, source) || !compiles(path, source, collected.lua.get())) return false;
        item = flowpack_memory_item(name, std::move(source));
    } else if (!flowpack_file_item(path, name, item)) {
        return false;
    }
    collected.items.push_back(std::move(item));
    return true;
}

// A file becomes one item; a folder contributes its regular files in name order.
bool add_argument(const std::string& argument, collection& collected) {
    std::error_code error;
    const fs::file_status status = fs::status(argument, error);
    if (fs::is_regular_file(status)) return add_file(argument, collected);
    if (!fs::is_directory(status)) {
        std::fprintf(stderr, "flowpack: %s is neither a file nor a folder\n", argument.c_str());
        return false;
    }
    std::vector<fs::path> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(argument, error)) {
        if (!entry.is_regular_file()) {
            std::fprintf(stderr, "flowpack: %s is not a regular file\n", entry.path().c_str());
            return false;
        }
        entries.push_back(entry.path());
    }
    if (error) {
        std::fprintf(stderr, "flowpack: cannot list %s: %s\n", argument.c_str(), error.message().c_str());
        return false;
    }
    std::sort(entries.begin(), entries.end());
    for (const fs::path& entry : entries) {
        if (!add_file(entry, collected)) return false;
    }
    return true;
}

}  // namespace

bool flowpack_read_file(const fs::path& path, std::vector<uint8_t>& data) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "flowpack: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error || size > static_cast<std::uintmax_t>(INT32_MAX)) {
        std::fprintf(stderr, "flowpack: %s is too large for an image\n", path.c_str());
        return false;
    }
    data.resize(static_cast<std::size_t>(size));
    if (size > 0 && !file.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(size))) {
        std::fprintf(stderr, "flowpack: cannot read %s\n", path.c_str());
        return false;
    }
    return true;
}

int flowpack_pack(const std::vector<std::string>& arguments) {
    flowpack_options options;
    const flowpack_option_set allowed{.key = true, .output = true, .no_entry = true, .sign_file = true};
    if (!flowpack_parse_options(arguments, allowed, options)) return kExitUsage;
    if (options.positional.empty()) {
        std::fputs("flowpack: pack needs at least one ITEM (file or folder)\n", stderr);
        return kExitUsage;
    }
    if (!flowpack_load_key(options.key_file) || !flowpack_load_sign_key(options.sign_file)) return kExitFailed;

    collection collected;
    if (!collected.lua) {
        std::fputs("flowpack: no memory for a Lua state\n", stderr);
        return kExitFailed;
    }
    for (const std::string& argument : options.positional) {
        if (!add_argument(argument, collected)) return kExitFailed;
    }
    const std::vector<pack_item>& items = collected.items;
    if (!options.no_entry && !has_entry_module(items)) {
        std::fprintf(stderr,
                     "flowpack: no entry module %s.lua among the items; pkgburner would end with status 207 "
                     "(give --no-entry to pack without it)\n",
                     kEntryModule);
        return kExitFailed;
    }
    return flowpack_write_items(items, options.output);
}
