// flowpack burn: makes a burn package in one command. The manifest is read
// with the burn flow's own checker (so a package never carries a manifest the
// flow would refuse), every image it names is digested, and the flow's
// modules, the manifest, the digests and the images that travel inside are
// packed and sealed. Images marked `beside = true` stay outside the package
// (it is read whole into memory and limited to 2 GiB); only their digests go in.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <map>

#include <lua.hpp>

#include "flow_memory.h"
#include "file_sha256.h"
#include "flowpack_commands.h"
#include "image_digest.h"
#include "image_writer.h"

namespace {

namespace fs = std::filesystem;

// Item names the flow reads (see flows/burn/burn_setup.lua).
constexpr char kManifestItem[] = "manifest";
constexpr char kDigestsItem[] = "manifest.digests";

struct state_close {
    void operator()(lua_State* state) const { lua_close(state); }
};

// Loads the manifest with the flow's checker and flattens what the packer
// needs: one row per file { file, beside, partition, field }, the field
// being the first one that names the file.
constexpr char kReadManifest[] = R"(
local flow_dir, text, name = ...
package.path = flow_dir .. "/?.lua"
local manifest = require("burn_manifest")
local m, why = manifest.load(text, name)
if not m then return nil, why end
local beside, partition, field = {}, {}, {}
local function named(file, where) field[file] = field[file] or where end
if m.password then named(m.password, "password") end
named(m.bl2.file, "bl2.file")
named(m.fip, "fip")
for i, p in ipairs(m.partitions) do
  partition[p.file] = true
  if p.beside then beside[p.file] = true end
  named(p.file, string.format("partitions[%d].file", i))
end
local rows = {}
for _, entry in ipairs(manifest.files(m)) do
  rows[#rows + 1] = { entry.file, beside[entry.file] == true, partition[entry.file] == true, field[entry.file] }
end
return rows
)";

// The manifest is code: it may loop or grow for ever. Far more than any
// table of files needs, and a run of well under a second.
constexpr int kManifestHookSteps = 1000;
constexpr long kManifestMaxSteps = 20'000'000;
constexpr std::size_t kManifestMaxMemory = std::size_t{64} << 20;

struct manifest_budget {
    flow_memory memory;
    long steps = 0;
    bool exhausted = false;
};

// The budget travels in the state's extra space.
manifest_budget*& budget_of(lua_State* L) { return *static_cast<manifest_budget**>(lua_getextraspace(L)); }

void count_steps(lua_State* L, lua_Debug*) {
    manifest_budget& budget = *budget_of(L);
    budget.steps += kManifestHookSteps;
    if (budget.steps > kManifestMaxSteps) budget.exhausted = true;
    // Raised again at each count once exhausted: a pcall in the checker cannot hold it.
    if (budget.exhausted) luaL_error(L, "manifest did not finish");
}

struct manifest_file {
    std::string file;
    bool beside = false;
    bool partition = false;
    std::string field;  // the manifest field that names it
};

bool read_manifest(const std::string& flow_dir, const std::string& text, const std::string& name,
                   std::vector<manifest_file>& files) {
    manifest_budget budget;
    std::unique_ptr<lua_State, state_close> state(lua_newstate(flow_memory_alloc, &budget.memory));
    if (!state) {
        std::fputs("flowpack: no Lua state\n", stderr);
        return false;
    }
    lua_State* L = state.get();
    budget_of(L) = &budget;
    luaL_openlibs(L);
    if (luaL_loadbuffer(L, kReadManifest, sizeof kReadManifest - 1, "=flowpack burn") != LUA_OK) {
        std::fprintf(stderr, "flowpack: %s\n", lua_tostring(L, -1));
        return false;
    }
    lua_pushlstring(L, flow_dir.data(), flow_dir.size());
    lua_pushlstring(L, text.data(), text.size());
    lua_pushlstring(L, name.data(), name.size());
    budget.memory.limit = budget.memory.used + kManifestMaxMemory;
    lua_sethook(L, count_steps, LUA_MASKCOUNT, kManifestHookSteps);
    const int status = lua_pcall(L, 3, 2, 0);
    lua_sethook(L, nullptr, 0, 0);
    budget.memory.limit = 0;
    if (budget.exhausted || budget.memory.refused) {
        if (budget.exhausted) {
            std::fprintf(stderr, "flowpack: manifest %s: manifest did not finish (more than %ld Lua steps)\n",
                         name.c_str(), kManifestMaxSteps);
        } else {
            std::fprintf(stderr, "flowpack: manifest %s: manifest did not finish (more than %zu MiB of memory)\n",
                         name.c_str(), kManifestMaxMemory >> 20);
        }
        return false;
    }
    if (status != LUA_OK) {
        std::fprintf(stderr, "flowpack: %s\n", luaL_tolstring(L, -1, nullptr));
        return false;
    }
    if (!lua_istable(L, -2)) {
        std::fprintf(stderr, "flowpack: manifest %s: %s\n", name.c_str(), luaL_tolstring(L, -1, nullptr));
        return false;
    }
    const lua_Integer rows = luaL_len(L, -2);
    for (lua_Integer row = 1; row <= rows; ++row) {
        lua_geti(L, -2, row);
        manifest_file entry;
        lua_geti(L, -1, 1);
        size_t length = 0;
        const char* file = lua_tolstring(L, -1, &length);
        entry.file.assign(file, length);
        lua_geti(L, -2, 2);
        entry.beside = lua_toboolean(L, -1);
        lua_geti(L, -3, 3);
        entry.partition = lua_toboolean(L, -1);
        lua_geti(L, -4, 4);
        entry.field = lua_tostring(L, -1);
        lua_pop(L, 5);
        files.push_back(std::move(entry));
    }
    return true;
}

// A Lua string literal for any bytes.
std::string lua_quoted(const std::string& text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\%03u", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// `sha256`: hex, or empty for an image that travels inside the sealed package.
std::string digest_entry(const std::string& file, const image_digest& d, const std::string& sha256) {
    char numbers[256];
    std::snprintf(numbers, sizeof numbers, " = { size = %" PRIu64 ", crc = 0x%08x", d.size, d.crc);
    std::string entry = "  [" + lua_quoted(file) + "]" + numbers;
    if (!sha256.empty()) entry += ", sha256 = \"" + sha256 + "\"";
    if (d.sparse) {
        std::snprintf(numbers, sizeof numbers,
                      ", sparse = true, expanded_size = %" PRIu64 ", expanded_crc = 0x%08x, dont_care = %s",
                      d.expanded_size, d.expanded_crc, d.dont_care ? "true" : "false");
        entry += numbers;
    }
    return entry + " },\n";
}

// Names in the package and what holds each, so that a clash names both.
// The flow finds a packed image by its base name in the unpack folder, so two
// files under one name would burn the same bytes twice.
using item_names = std::map<std::string, std::string>;

bool claim_name(item_names& names, const std::string& name, const std::string& what) {
    const auto [place, fresh] = names.emplace(name, what);
    if (!fresh) {
        std::fprintf(stderr, "flowpack: %s: the name %s is taken by %s; rename one of them\n", what.c_str(),
                     name.c_str(), place->second.c_str());
    }
    return fresh;
}

// Checks an item's name and takes it.
bool claim_item_name(item_names& names, const std::string& name, const std::string& what) {
    if (name.empty() || name.size() >= static_cast<size_t>(res_image::kNameSize)) {
        std::fprintf(stderr, "flowpack: %s: item name %s must have 1 to %d characters (or set beside = true)\n",
                     what.c_str(), name.c_str(), res_image::kNameSize - 1);
        return false;
    }
    return claim_name(names, name, what);
}

// Checks the item's name and takes it; `item` is filled by `make` only when
// the name is good.
template <typename Make>
bool add_item(std::vector<pack_item>& items, item_names& names, std::string name, const std::string& what,
              Make&& make) {
    if (!claim_item_name(names, name, what)) return false;
    pack_item item;
    if (!make(std::move(name), item)) return false;
    items.push_back(std::move(item));
    return true;
}

auto in_memory(std::vector<uint8_t> data) {
    return [data = std::move(data)](std::string name, pack_item& item) mutable {
        item = flowpack_memory_item(std::move(name), std::move(data));
        return true;
    };
}

}  // namespace

int flowpack_burn(const std::vector<std::string>& arguments) {
    std::string flow_dir;
    std::string images_dir;
    std::vector<std::string> rest;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const bool is_flow = arguments[i] == "--flow";
        if (!is_flow && arguments[i] != "--images") {
            rest.push_back(arguments[i]);
            continue;
        }
        if (i + 1 >= arguments.size()) {
            std::fprintf(stderr, "flowpack: %s needs a value\n", arguments[i].c_str());
            return kExitUsage;
        }
        (is_flow ? flow_dir : images_dir) = arguments[++i];
    }
    flowpack_options options;
    if (!flowpack_parse_options(rest, flowpack_option_set{.key = true, .output = true, .sign_file = true}, options)) {
        return kExitUsage;
    }
    if (flow_dir.empty() || options.positional.size() != 1) {
        std::fputs("flowpack: burn needs --flow FLOWDIR and exactly one MANIFEST\n", stderr);
        return kExitUsage;
    }
    const fs::path manifest_path = options.positional[0];
    const fs::path base = images_dir.empty() ? manifest_path.parent_path() : fs::path(images_dir);
    if (!flowpack_load_key(options.key_file) || !flowpack_load_sign_key(options.sign_file)) return kExitFailed;

    std::vector<uint8_t> manifest_bytes;
    if (!flowpack_read_file(manifest_path, manifest_bytes)) return kExitFailed;
    std::vector<manifest_file> files;
    if (!read_manifest(flow_dir, std::string(manifest_bytes.begin(), manifest_bytes.end()),
                       manifest_path.filename().string(), files)) {
        return kExitFailed;
    }

    std::vector<pack_item> items;
    item_names names;
    // The flow's modules first, in name order.
    std::vector<fs::path> modules;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(flow_dir, error)) {
        if (entry.is_regular_file() && entry.path().extension() == ".lua") modules.push_back(entry.path());
    }
    if (error || modules.empty()) {
        std::fprintf(stderr, "flowpack: no flow modules (*.lua) in %s\n", flow_dir.c_str());
        return kExitFailed;
    }
    std::sort(modules.begin(), modules.end());
    for (const fs::path& module : modules) {
        std::vector<uint8_t> data;
        if (!flowpack_read_file(module, data) ||
            !add_item(items, names, module.filename().string(), "flow module " + module.filename().string(),
                      in_memory(std::move(data)))) {
            return kExitFailed;
        }
    }
    if (!add_item(items, names, kManifestItem, "the manifest", in_memory(std::move(manifest_bytes)))) {
        return kExitFailed;
    }
    // Every name is claimed before anything is read, the digests' and the
    // packed images' too: an image beside the package must not share its
    // name with an item either, or the flow would take the item for it.
    if (!claim_item_name(names, kDigestsItem, "the manifest's digests")) return kExitFailed;
    for (const manifest_file& entry : files) {
        if (!entry.beside && !claim_item_name(names, fs::path(entry.file).filename().string(), entry.field)) {
            return kExitFailed;
        }
    }
    for (const manifest_file& entry : files) {
        if (!entry.beside) continue;
        const std::string name = fs::path(entry.file).filename().string();
        if (const auto place = names.find(name); place != names.end()) {
            std::fprintf(stderr, "flowpack: %s: %s lies beside the package, but the package holds an item named %s"
                         " (%s); rename one of them\n", entry.field.c_str(), entry.file.c_str(), name.c_str(),
                         place->second.c_str());
            return kExitFailed;
        }
    }

    std::string digests = "return {\n";
    std::vector<pack_item> images;
    for (const manifest_file& entry : files) {
        const fs::path path = fs::path(entry.file).is_absolute() ? fs::path(entry.file) : base / entry.file;
        if (!fs::is_regular_file(path, error)) {
            std::fprintf(stderr, "flowpack: %s: not a readable file\n", path.c_str());
            return kExitFailed;
        }
        if (entry.partition) {
            image_digest digest;
            std::string why;
            std::string sha256;
            if (!compute_image_digest(path.string(), digest, why) ||
                (entry.beside && !compute_file_sha256(path.string(), sha256, why))) {
                std::fprintf(stderr, "flowpack: %s: %s\n", path.c_str(), why.c_str());
                return kExitFailed;
            }
            digests += digest_entry(entry.file, digest, sha256);
        }
        if (entry.beside) continue;
        // Inside the package an image is a file item: a module extension
        // would make it a Lua module instead.
        const std::string name = path.filename().string();
        if (res_image::kind_of(name) != res_image::item_kind::file) {
            std::fprintf(stderr, "flowpack: %s: an image named *.lua or *.zrv cannot travel in the package\n",
                         path.c_str());
            return kExitFailed;
        }
        // Read while the image is written, not held in memory.
        pack_item image;
        if (!flowpack_file_item(path, name, image)) return kExitFailed;
        images.push_back(std::move(image));
    }
    digests += "}\n";
    items.push_back(flowpack_memory_item(kDigestsItem, std::vector<uint8_t>(digests.begin(), digests.end())));
    for (pack_item& image : images) items.push_back(std::move(image));
    return flowpack_write_items(items, options.output);
}
