// flowpack pack: lays out, seals and writes a resource image. The image file
// is written under a temporary name and renamed into place, so a failed run
// never leaves a partial image under the target name.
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
#include "res_image.h"

namespace {

namespace fs = std::filesystem;

constexpr mode_t kImageFileMode = 0644;
// The module pkgburner calls; an image without it can only fail on the
// production PC.
constexpr char kEntryModule[] = "pkgburner";

struct state_close {
    void operator()(lua_State* state) const { lua_close(state); }
};

// What the items collected so far need to be checked against.
struct collection {
    std::vector<res_image::item_input> items;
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

bool has_entry_module(const std::vector<res_image::item_input>& items) {
    return std::any_of(items.begin(), items.end(), [](const res_image::item_input& item) {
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
    res_image::item_input item{name, {}};
    if (!flowpack_read_file(path, item.data)) return false;
    if (res_image::kind_of(name) == res_image::item_kind::lua_module && !compiles(path, item.data, collected.lua.get()))
        return false;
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

// Writes the image beside the target and renames it into place.
bool write_image(const std::string& target, const std::vector<uint8_t>& image) {
    std::string temporary = target + ".XXXXXX";
    const int descriptor = mkstemp(temporary.data());
    if (descriptor < 0) {
        std::fprintf(stderr, "flowpack: cannot create %s: %s\n", temporary.c_str(), std::strerror(errno));
        return false;
    }
    // The first failure's errno is kept for the message; a later call may
    // change errno or, like a write of no bytes, not set it at all.
    int error = 0;
    if (fchmod(descriptor, kImageFileMode) != 0) error = errno;
    std::size_t done = 0;
    while (error == 0 && done < image.size()) {
        const ssize_t count = write(descriptor, image.data() + done, image.size() - done);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            error = count < 0 ? errno : EIO;
        } else {
            done += static_cast<std::size_t>(count);
        }
    }
    if (error == 0 && fsync(descriptor) != 0) error = errno;
    if (close(descriptor) != 0 && error == 0) error = errno;
    if (error == 0 && std::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
    if (error != 0) {
        std::fprintf(stderr, "flowpack: cannot write %s: %s\n", target.c_str(), std::strerror(error));
        unlink(temporary.c_str());
        return false;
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
    const flowpack_option_set allowed{.key = true, .output = true, .no_entry = true};
    if (!flowpack_parse_options(arguments, allowed, options)) return kExitUsage;
    if (options.positional.empty()) {
        std::fputs("flowpack: pack needs at least one ITEM (file or folder)\n", stderr);
        return kExitUsage;
    }
    if (!flowpack_load_key(options.key_file)) return kExitFailed;

    collection collected;
    if (!collected.lua) {
        std::fputs("flowpack: no memory for a Lua state\n", stderr);
        return kExitFailed;
    }
    for (const std::string& argument : options.positional) {
        if (!add_argument(argument, collected)) return kExitFailed;
    }
    const std::vector<res_image::item_input>& items = collected.items;
    if (!options.no_entry && !has_entry_module(items)) {
        std::fprintf(stderr,
                     "flowpack: no entry module %s.lua among the items; pkgburner would end with status 207 "
                     "(give --no-entry to pack without it)\n",
                     kEntryModule);
        return kExitFailed;
    }
    return flowpack_write_items(items, options.output);
}

int flowpack_write_items(const std::vector<res_image::item_input>& items, const std::string& output) {
    std::vector<uint8_t> image = res_image::layout(items);
    if (image.empty()) {
        std::fputs("flowpack: the items do not fit an image (2 GiB at most)\n", stderr);
        return kExitFailed;
    }
    const int32_t img_size = static_cast<int32_t>(image.size());
    res_image::seal(image, keyCbc, iv);
    if (!write_image(output, image)) return kExitFailed;
    std::printf("flowpack: %zu items, image of %d bytes written to %s\n", items.size(), img_size, output.c_str());
    return kExitOk;
}
