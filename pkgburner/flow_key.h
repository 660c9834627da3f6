// The image key setting: a text file with the lines "key=<32 hex digits>" and
// "iv=<32 hex digits>" (lines starting with '#' are comments, blank lines are
// allowed). The key material is never printed; results carry only a reason and
// a line number.
#pragma once

#include <cstdint>
#include <string>

#include "aes.h"

// The key and IV of every resource image this run reads: raw bytes, filled from
// the key file before the image is decrypted.
extern uint8_t keyCbc[kAesKeySize];
extern uint8_t iv[kAesBlockSize];

struct flow_key {
    uint8_t key[kAesKeySize];
    uint8_t iv[kAesBlockSize];
};

enum class flow_key_status {
    ok,
    unreadable,    // cannot be opened or read (error_number is set)
    too_large,     // longer than any key file can be
    bad_line,      // a line that is neither a comment nor key= / iv= with 32 hex digits
    repeated,      // key= or iv= given twice (line is the second)
    missing_key,
    missing_iv,
};

struct flow_key_result {
    flow_key_status status = flow_key_status::ok;
    int line = 0;          // 1-based line of a bad or repeated entry
    int error_number = 0;  // errno when unreadable
};

// Reads and checks the key file; `out` is filled only on success.
flow_key_result flow_key_read(const char* path, flow_key& out);

// A short description of a failed read, without any key material, e.g.
// "line 3 is not key=<32 hex digits> or iv=<32 hex digits>".
std::string flow_key_describe(const flow_key_result& result);

// The file text for a key and IV (comment line, key=, iv=).
std::string flow_key_format(const flow_key& key);

// True when the key file grants group or other users any access; `mode` gets
// its permission bits. A file that cannot be examined counts as not exposed
// (reading it reports the problem).
bool flow_key_exposed(const char* path, unsigned& mode);

// Overwrites key material so that it does not linger in memory.
void flow_key_wipe(void* data, std::size_t size);
