// The image key setting: a text file with the lines "key=<32 hex digits>" and
// "iv=<32 hex digits>", and optionally "mac=<64 hex digits>", the key of the
// image MAC (image_mac.h). Lines starting with '#' are comments, blank lines
// are allowed. The key material is never printed; results carry only a reason
// and a line number.
#pragma once

#include <cstdint>
#include <string>

#include "aes.h"
#include "image_mac.h"

// The key and IV of every resource image this run reads: raw bytes, filled from
// the key file before the image is decrypted.
extern uint8_t keyCbc[kAesKeySize];
extern uint8_t iv[kAesBlockSize];

struct flow_key {
    uint8_t key[kAesKeySize];
    uint8_t iv[kAesBlockSize];
    uint8_t mac[kMacKeySize];
    bool has_mac;  // the file has a mac= line
};

enum class flow_key_status {
    ok,
    unreadable,    // cannot be opened or read (error_number is set)
    too_large,     // longer than any key file can be
    bad_line,      // a line that is neither a comment nor key= / iv= with 32 hex digits
    repeated,      // key= or iv= given twice (line is the second)
    bad_mac_line,  // a mac= line without 64 hex digits
    repeated_mac,  // mac= given twice (line is the second)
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

// The file text for a key and IV (comment line, key=, iv=, and mac= when the
// key has one).
std::string flow_key_format(const flow_key& key);

// True when the key file grants group or other users any access; `mode` gets
// its permission bits. A file that cannot be examined counts as not exposed
// (reading it reports the problem).
bool flow_key_exposed(const char* path, unsigned& mode);

// Makes the key the one of this run (keyCbc, iv, and macKey when it has one)
// and wipes `key`.
void flow_key_install(flow_key& key);
// Wipes the run's key once no image is left to read or write.
void flow_key_forget();

// Overwrites key material so that it does not linger in memory.
void flow_key_wipe(void* data, std::size_t size);
