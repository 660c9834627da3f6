// SHA-256 of a file for the flow, in the host's own process: the burn flow
// checks an image beside the package before it speaks to the board, and a
// program started for it (openssl) costs several times the hashing itself.
#pragma once

#include <lua.hpp>

#include <optional>
#include <string>

// The SHA-256 of the file at `path` as 64 lower-case hex digits (libcrypto,
// with the CPU's SHA instructions where it has them), read in pieces; nullopt
// with `why` set when the file cannot be read or libcrypto cannot be loaded.
std::optional<std::string> flow_sha256_file(const char* path, std::string& why);

extern "C" {

// sha256_file(path): the file's SHA-256 as 64 lower-case hex digits, or nil
// and why.
int c_sha256_file(lua_State* L);

}  // extern "C"
