// The sub-commands of flowpack. Each takes the arguments after its own name,
// prints its errors to stderr as "flowpack: ..." and returns the exit status:
// 0 done, 1 failed, 2 usage error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "res_image.h"

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// pack --key KEYFILE -o IMAGE [--sign SIGNKEY] [--no-entry] [--] ITEM...
int flowpack_pack(const std::vector<std::string>& arguments);
// list --key KEYFILE [--] IMAGE
int flowpack_list(const std::vector<std::string>& arguments);
// keygen [--mac | --sign] [--] KEYFILE
int flowpack_keygen(const std::vector<std::string>& arguments);
// burn --key KEYFILE -o IMAGE [--sign SIGNKEY] --flow FLOWDIR [--images DIR] MANIFEST
int flowpack_burn(const std::vector<std::string>& arguments);

// Reads a whole regular file (at most 2 GiB); prints why on failure.
bool flowpack_read_file(const std::filesystem::path& path, std::vector<uint8_t>& data);

// Which options a sub-command takes.
struct flowpack_option_set {
    bool key = false;       // --key KEYFILE (then required)
    bool output = false;    // -o IMAGE (then required)
    bool no_entry = false;  // --no-entry
    bool mac = false;       // --mac
    bool sign_flag = false;  // --sign (keygen: make a signing key)
    bool sign_file = false;  // --sign SIGNKEY (sign the image)
};

// Shared option parsing: the options of the set in any order and place; "--"
// ends them. Every other word that begins with '-' is refused, and so is an
// option value that looks like an option, so that a mistyped option never
// becomes a file name. Returns false (after printing why) on a bad line.
struct flowpack_options {
    std::string key_file;
    std::string output;
    bool no_entry = false;
    bool mac = false;
    bool sign = false;      // --sign as a flag
    std::string sign_file;  // --sign SIGNKEY
    std::vector<std::string> positional;
};
bool flowpack_parse_options(const std::vector<std::string>& arguments, const flowpack_option_set& allowed,
                            flowpack_options& options);

// Reads the key file into the process's image key; prints why on failure and
// warns when other users can read the file.
bool flowpack_load_key(const std::string& path);
// Reads the signing key file (when `path` is not empty): every image written
// from then on is signed with it. Prints why on failure; warns like the above.
bool flowpack_load_sign_key(const std::string& path);
