// The sub-commands of flowpack. Each takes the arguments after its own name,
// prints its errors to stderr as "flowpack: ..." and returns the exit status:
// 0 done, 1 failed, 2 usage error.
#pragma once

#include <string>
#include <vector>

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// pack --key KEYFILE -o IMAGE ITEM...
int flowpack_pack(const std::vector<std::string>& arguments);
// list --key KEYFILE IMAGE
int flowpack_list(const std::vector<std::string>& arguments);
// keygen KEYFILE
int flowpack_keygen(const std::vector<std::string>& arguments);

// Shared option parsing: "--key KEYFILE" and "-o IMAGE" in any order before
// the positional arguments. Returns false (after printing why) on a bad line.
struct flowpack_options {
    std::string key_file;
    std::string output;
    std::vector<std::string> positional;
};
bool flowpack_parse_options(const std::vector<std::string>& arguments, bool allow_output,
                            flowpack_options& options);

// Reads the key file into the process's image key; prints why on failure.
bool flowpack_load_key(const std::string& path);
