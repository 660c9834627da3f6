// flowpack: writes, lists and keys flow resource images for pkgburner.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "flow_key.h"
#include "flowpack_commands.h"

namespace {

constexpr char kUsage[] =
    "usage: flowpack pack --key KEYFILE -o IMAGE ITEM...\n"
    "         pack files (and the regular files of folders) into a resource image;\n"
    "         each item is stored under its file name, *.lua and *.zrv as Lua modules\n"
    "       flowpack list --key KEYFILE IMAGE\n"
    "         check an image as pkgburner does and list its items\n"
    "       flowpack keygen KEYFILE\n"
    "         write a new random key and IV (mode 0600; an existing file is kept)\n";

}  // namespace

bool flowpack_parse_options(const std::vector<std::string>& arguments, bool allow_output,
                            flowpack_options& options) {
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& word = arguments[index];
        const bool is_key = word == "--key";
        const bool is_output = allow_output && word == "-o";
        if (!is_key && !is_output) {
            if (word.size() > 1 && word[0] == '-' && options.positional.empty()) {
                std::fprintf(stderr, "flowpack: unknown option %s\n", word.c_str());
                return false;
            }
            options.positional.push_back(word);
            continue;
        }
        if (index + 1 >= arguments.size()) {
            std::fprintf(stderr, "flowpack: %s needs a value\n", word.c_str());
            return false;
        }
        (is_key ? options.key_file : options.output) = arguments[++index];
    }
    if (options.key_file.empty()) {
        std::fputs("flowpack: --key KEYFILE is required\n", stderr);
        return false;
    }
    if (allow_output && options.output.empty()) {
        std::fputs("flowpack: -o IMAGE is required\n", stderr);
        return false;
    }
    return true;
}

bool flowpack_load_key(const std::string& path) {
    flow_key key{};
    const flow_key_result result = flow_key_read(path.c_str(), key);
    if (result.status != flow_key_status::ok) {
        std::fprintf(stderr, "flowpack: key file %s %s\n", path.c_str(), flow_key_describe(result).c_str());
        return false;
    }
    std::memcpy(keyCbc, key.key, sizeof keyCbc);
    std::memcpy(iv, key.iv, sizeof iv);
    flow_key_wipe(&key, sizeof key);
    return true;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    const std::string command = argv[1];
    const std::vector<std::string> arguments(argv + 2, argv + argc);
    if (command == "pack") return flowpack_pack(arguments);
    if (command == "list") return flowpack_list(arguments);
    if (command == "keygen") return flowpack_keygen(arguments);
    if (command == "help" || command == "--help" || command == "-h") {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    std::fprintf(stderr, "flowpack: unknown command %s\n%s", command.c_str(), kUsage);
    return kExitUsage;
}
