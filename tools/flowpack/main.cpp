// flowpack: writes, lists and keys flow resource images for pkgburner.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "flow_key.h"
#include "flowpack_commands.h"
#include "image_writer.h"

namespace {

// The pack, list, keygen and burn texts must begin with exactly "usage:", because print_usage cuts
// that many characters from all but the first. kVersionUsage is printed uncut and so carries its
// own leading spaces.
constexpr char kPackUsage[] =
    "usage: flowpack pack --key KEYFILE -o IMAGE [--sign SIGNKEY] [--no-entry] [--] ITEM...\n"
    "         pack files (and the regular files of folders) into a resource image;\n"
    "         each item is stored under its file name, *.lua and *.zrv as Lua modules.\n"
    "         Every Lua module must compile, and the entry module pkgburner.lua must\n"
    "         be among the items unless --no-entry is given. When KEYFILE has a mac=\n"
    "         line, the image carries its MAC (HMAC-SHA-256), which pkgburner then requires;\n"
    "         --sign signs it with the Ed25519 key SIGNKEY (made by keygen --sign)\n";
constexpr char kListUsage[] =
    "usage: flowpack list --key KEYFILE [--] IMAGE\n"
    "         check an image as pkgburner does and list its items (and which\n"
    "         verify= key checked its signature)\n";
constexpr char kKeygenUsage[] =
    "usage: flowpack keygen [--mac | --sign] [--] KEYFILE\n"
    "         write a new random key and IV (mode 0600; an existing file is kept);\n"
    "         --mac adds a MAC key: images are then packed with a MAC, and a\n"
    "         pkgburner given this file refuses images without a valid one;\n"
    "         --sign writes an Ed25519 signing key instead (keep it off the stations)\n"
    "         and prints the verify= line that stations add to their key file\n";
constexpr char kBurnUsage[] =
    "usage: flowpack burn --key KEYFILE -o IMAGE [--sign SIGNKEY] --flow FLOWDIR [--images DIR]\n"
    "                     MANIFEST\n"
    "         make a burn package: the flow's modules, the checked manifest, digests\n"
    "         of its images and the images that travel inside (found relative to DIR,\n"
    "         default the manifest's folder)\n";
constexpr char kVersionUsage[] =
    "       flowpack --version\n"
    "         print the version\n";

// One sub-command: run gets the words after the command name and returns the exit status of the
// process.
struct command {
    const char* name;
    int (*run)(const std::vector<std::string>&);
    const char* usage;
};

// The order here is the order of the full help text, and the first entry is the one that keeps its
// "usage:" prefix there.
constexpr command kCommands[] = {
    {"pack", flowpack_pack, kPackUsage},
    {"list", flowpack_list, kListUsage},
    {"keygen", flowpack_keygen, kKeygenUsage},
    {"burn", flowpack_burn, kBurnUsage},
};

void print_usage(FILE* stream) {
    // The sub-command texts after the first begin with "usage:" too; align them.
    for (const command& entry : kCommands) {
        const char* text = entry.usage;
        // entry is a reference into the table, so comparing addresses finds the first element. For
        // the others, six spaces replace the six characters of "usage:", which keeps "flowpack" in
        // the same column.
        if (&entry != &kCommands[0]) {
            std::fputs("      ", stream);
            text += std::strlen("usage:");
        }
        std::fputs(text, stream);
    }
    std::fputs(kVersionUsage, stream);
}

// "--help" or "-h" before any "--".
bool asks_for_help(const std::vector<std::string>& arguments) {
    // Words are not matched to options here, so "--key -h" asks for help too, while "-- -h" leaves
    // "-h" to be taken as a positional argument.
    for (const std::string& word : arguments) {
        if (word == "--") return false;
        if (word == "--help" || word == "-h") return true;
    }
    return false;
}

// A lone "-" is too short to count and is therefore a positional argument or a value; "--" does
// count, and the parser handles it separately.
bool looks_like_option(const std::string& word) { return word.size() > 1 && word[0] == '-'; }

}  // namespace

// Reads the words in one pass, then checks that required values are there. Results are added to
// options without clearing it first, so callers pass a fresh object. With key and output allowed,
// "--key k -o out a.lua" gives key_file "k", output "out" and one positional, "a.lua"; options and
// positionals may be mixed.
bool flowpack_parse_options(const std::vector<std::string>& arguments, const flowpack_option_set& allowed,
                            flowpack_options& options) {
    bool options_ended = false;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& word = arguments[index];
        if (options_ended || !looks_like_option(word)) {
            options.positional.push_back(word);
            continue;
        }
        if (word == "--") {
            options_ended = true;
            continue;
        }
        if (allowed.no_entry && word == "--no-entry") {
            options.no_entry = true;
            continue;
        }
        if (allowed.mac && word == "--mac") {
            options.mac = true;
            continue;
        }
        // "--sign" has two forms: a plain flag under sign_flag and an option with a file under
        // sign_file. The flag is tested first, so it would win if a command allowed both.
        if (allowed.sign_flag && word == "--sign") {
            options.sign = true;
            continue;
        }
        // Points at the field that receives the next word. It stays null for an option this
        // command does not allow, which is then reported as unknown just like a misspelt one. A
        // repeated option overwrites the earlier value.
        std::string* value = nullptr;
        if (allowed.key && word == "--key") value = &options.key_file;
        if (allowed.output && word == "-o") value = &options.output;
        if (allowed.sign_file && word == "--sign") value = &options.sign_file;
        if (value == nullptr) {
            std::fprintf(stderr, "flowpack: unknown option %s\n", word.c_str());
            return false;
        }
        // A following word that looks like an option is not taken as the value, so "--key -o out"
        // reports that --key needs a value. A file whose name starts with a dash has to be written
        // with a path, such as "./-k".
        if (index + 1 >= arguments.size() || looks_like_option(arguments[index + 1])) {
            std::fprintf(stderr, "flowpack: %s needs a value\n", word.c_str());
            return false;
        }
        *value = arguments[++index];
    }
    // Testing for an empty string catches both a missing option and an empty value given on the
    // command line.
    if (allowed.key && options.key_file.empty()) {
        std::fputs("flowpack: --key KEYFILE is required\n", stderr);
        return false;
    }
    if (allowed.output && options.output.empty()) {
        std::fputs("flowpack: -o IMAGE is required\n", stderr);
        return false;
    }
    return true;
}

bool flowpack_load_key(const std::string& path) {
    const flow_key_loaded loaded = flow_key_load(path.c_str());
    if (!loaded.ok) {
        std::fprintf(stderr, "flowpack: key file %s %s\n", path.c_str(), loaded.error.c_str());
        return false;
    }
    // Loose permissions only cause a warning; the key is still used.
    if (loaded.exposed) {
        std::fprintf(stderr, "flowpack: warning: key file %s is open to other users (mode %04o); chmod 600 %s\n",
                     path.c_str(), loaded.mode, path.c_str());
    }
    return true;
}

bool flowpack_load_sign_key(const std::string& path) {
    // An empty path means that no signing was asked for. That is a success, and signSeedSet stays
    // as it was.
    if (path.empty()) return true;
    const flow_key_result result = flow_sign_key_read(path.c_str(), signSeed);
    if (result.status != flow_key_status::ok) {
        std::fprintf(stderr, "flowpack: signing key file %s %s\n", path.c_str(), flow_key_describe(result).c_str());
        return false;
    }
    // Set only after the seed was read with status ok, so the flag does not vouch for a seed from
    // a failed read.
    signSeedSet = true;
    unsigned mode = 0;
    if (flow_key_exposed(path.c_str(), mode)) {
        std::fprintf(stderr, "flowpack: warning: signing key file %s is open to other users (mode %04o); chmod 600 %s\n",
                     path.c_str(), mode, path.c_str());
    }
    return true;
}

namespace {

// Returns the status instead of calling exit, because main still has to drop the keys and check
// standard output afterwards.
int run_flowpack(int argc, char** argv) {
    if (argc < 2) {
        print_usage(stderr);
        return kExitUsage;
    }
    const std::string name = argv[1];
    // With argc equal to 2 both iterators are the same and the list is empty.
    const std::vector<std::string> arguments(argv + 2, argv + argc);
    for (const command& entry : kCommands) {
        if (name != entry.name) continue;
        // Help is handled before run, so it works without the required options. Requested help
        // goes to standard output with success, whereas usage errors go to standard error.
        if (asks_for_help(arguments)) {
            std::fputs(entry.usage, stdout);
            return kExitOk;
        }
        return entry.run(arguments);
    }
    if (name == "help" || name == "--help" || name == "-h") {
        print_usage(stdout);
        return kExitOk;
    }
    if (name == "--version") {
        std::printf("flowpack %s\n", ZRV_VERSION);
        return kExitOk;
    }
    std::fprintf(stderr, "flowpack: unknown command %s\n", name.c_str());
    print_usage(stderr);
    return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    const int status = run_flowpack(argc, argv);
    // Both calls stand between the run and the returns below, so they are made whatever the
    // status, including after a failed command.
    flow_key_forget();
    flowpack_forget_sign_key();
    // A listing or report that never reached its reader (a full disk, a
    // closed pipe) is not a success.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fputs("flowpack: error writing standard output\n", stderr);
        // Only a success is turned into a failure; an earlier error keeps its own, more telling
        // status.
        return status == kExitOk ? kExitFailed : status;
    }
    return status;
}
