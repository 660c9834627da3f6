// The image key setting: a text file with the lines "key=<32 hex digits>" and
// "iv=<32 hex digits>", optionally "mac=<64 hex digits>", the key of the
// image MAC (image_mac.h), and any number of "verify=<64 hex digits>", the
// public keys whose signature an image must carry (image_sign.h). Lines
// starting with '#' are comments, blank lines are allowed. The key material is
// never printed; results carry only a reason and a line number.
//
// The signing key, which only the maker of images holds, lives in a file of
// its own: "sign=<64 hex digits>" (the Ed25519 seed), read by the same reader.
#pragma once

#include <cstdint>
#include <string>

#include "aes.h"
#include "image_mac.h"
#include "image_sign.h"

// The key and IV of every resource image this run reads: raw bytes, filled from
// the key file before the image is decrypted.
extern uint8_t keyCbc[kAesKeySize];
extern uint8_t iv[kAesBlockSize];

struct flow_key {
    uint8_t key[kAesKeySize];
    uint8_t iv[kAesBlockSize];
    uint8_t mac[kMacKeySize];
    bool has_mac;  // the file has a mac= line
    uint8_t verify[kMaxVerifyKeys][kVerifyKeySize];
    int verify_count;  // verify= lines, in file order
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
    bad_verify_line,   // a verify= line without 64 hex digits
    too_many_verify,   // more verify= lines than kMaxVerifyKeys
    bad_sign_line,     // signing key file: a line that is not sign=<64 hex digits>
    repeated_sign,     // signing key file: sign= given twice
    missing_sign,      // signing key file: no sign= line
};

struct flow_key_result {
    flow_key_status status = flow_key_status::ok;
    int line = 0;          // 1-based line of a bad or repeated entry
    int error_number = 0;  // errno when unreadable
};

// Reads and checks the key file; `out` is filled only on success.
flow_key_result flow_key_read(const char* path, flow_key& out);

// Reads a signing key file into `seed`; filled only on success.
flow_key_result flow_sign_key_read(const char* path, uint8_t seed[kSignSeedSize]);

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

// "verify=" and the public key in hex, as a station's key file takes it.
std::string flow_verify_line(const uint8_t public_key[kVerifyKeySize]);

// The signing key file's text: a comment, sign= and the public key as a
// verify= comment line for the stations' key files.
std::string flow_sign_key_format(const uint8_t seed[kSignSeedSize], const uint8_t public_key[kVerifyKeySize]);

// Makes the key the one of this run (keyCbc, iv, macKey when it has one, the
// verify keys) and wipes `key`.
void flow_key_install(flow_key& key);

// Reads the key file at `path` and makes it the run's key: the one reader of
// pkgburner and flowpack. On failure `error` says why (without key material)
// and nothing is installed; `exposed` and `mode` tell whether other users
// may read the file.
struct flow_key_loaded {
    bool ok = false;
    std::string error;
    bool exposed = false;
    unsigned mode = 0;
};
flow_key_loaded flow_key_load(const char* path);
// Wipes the run's key once no image is left to read or write.
void flow_key_forget();

// Overwrites key material so that it does not linger in memory.
void flow_key_wipe(void* data, std::size_t size);
