// Reading and formatting the image key file.
#include "flow_key.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

// Turns a small text file of name=<hex> lines into key material, puts it into program-wide arrays,
// and writes the same format back out. flow_key_load is the full path: flow_key_read parses into a
// scratch key, flow_key_install copies that to the globals and wipes the source, and the file's
// permissions are looked at last. Both readers leave opening, the size limit and line splitting to
// read_key_lines and supply only a function that judges one line. Faults come back as a status,
// with a line number where one applies, and flow_key_describe puts them into words.
uint8_t keyCbc[kAesKeySize];
uint8_t iv[kAesBlockSize];

namespace {

// A key file holds two lines of 36 characters and some comments; anything
// much longer is not a key file.
constexpr std::size_t kMaxKeyFileSize = 4096;

int hex_value(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    return -1;
}

// The length must match exactly, so 16 bytes need 32 digits. The first digit is the high half:
// "1f" gives 1 << 4 | 15 = 31. A bad digit stops the work with the earlier bytes already written,
// so `out` is not to be used after false.
bool parse_hex(std::string_view text, uint8_t* out, std::size_t size) {
    if (text.size() != 2 * size) return false;
    for (std::size_t i = 0; i < size; ++i) {
        const int high = hex_value(text[2 * i]);
        const int low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        out[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

std::string_view trim(std::string_view text) {
    // The carriage return is in the set so that files with CRLF line ends read the same.
    constexpr std::string_view kSpace = " \t\r";
    const std::size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

// Holds the file text and wipes it when done.
struct wiped_buffer {
    // The one extra byte tells a file of exactly 4096 bytes, which is accepted, from a longer one,
    // which fills all 4097.
    char data[kMaxKeyFileSize + 1];
    ~wiped_buffer() { flow_key_wipe(data, sizeof data); }
};

}  // namespace

// True when group or others have any permission: 0640 leaves 040 and counts as exposed, 0600 does
// not. If stat fails the answer is false and `mode` is not set.
bool flow_key_exposed(const char* path, unsigned& mode) {
    struct stat status {};
    if (stat(path, &status) != 0) return false;
    mode = status.st_mode & 07777u;
    return (status.st_mode & (S_IRWXG | S_IRWXO)) != 0;
}

// Takes over the key: the caller's copy is wiped at the end and cannot be installed a second time.
void flow_key_install(flow_key& key) {
    std::memcpy(keyCbc, key.key, sizeof keyCbc);
    std::memcpy(iv, key.iv, sizeof iv);
    std::memcpy(macKey, key.mac, sizeof macKey);
    macKeySet = key.has_mac;
    std::memcpy(verifyKeys, key.verify, sizeof verifyKeys);
    verifyKeyCount = key.verify_count;
    flow_key_wipe(&key, sizeof key);
}

// Clears the secret arrays, so flow_key_install must run again before they are used. The verify
// keys are public and stay.
void flow_key_forget() {
    flow_key_wipe(keyCbc, sizeof keyCbc);
    flow_key_wipe(iv, sizeof iv);
    flow_key_wipe(macKey, sizeof macKey);
}

void flow_key_wipe(void* data, std::size_t size) {
    // Unlike a plain memset, this is not optimised away when the memory is never read again, as
    // with locals about to go out of scope.
    explicit_bzero(data, size);
}

namespace {

// Reads the file and hands each line that is neither blank nor a comment to
// `line_handler(line, number)`, which returns the status of that line. The
// text is wiped when done.
template <typename Handler>
flow_key_result read_key_lines(const char* path, Handler line_handler) {
    flow_key_result result;
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        result.status = flow_key_status::unreadable;
        result.error_number = errno;
        return result;
    }
    wiped_buffer text;
    const std::size_t length = std::fread(text.data, 1, sizeof text.data, file);
    const bool read_error = std::ferror(file) != 0;
    // Saved before fclose, which may change errno.
    const int read_errno = errno;
    std::fclose(file);
    if (read_error) {
        result.status = flow_key_status::unreadable;
        result.error_number = read_errno;
        return result;
    }
    if (length > kMaxKeyFileSize) {
        result.status = flow_key_status::too_large;
        return result;
    }
    std::string_view rest(text.data, length);
    int line_number = 0;
    while (!rest.empty()) {
        // Blank lines and comments are counted too, so the number in a message matches what an
        // editor shows.
        ++line_number;
        const std::size_t end = rest.find('\n');
        // Without a final newline `end` is npos, and substr then takes all that is left, so the
        // last line is still read.
        const std::string_view line = trim(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        result.status = line_handler(line, line_number);
        if (result.status != flow_key_status::ok) {
            result.line = line_number;
            return result;
        }
    }
    return result;
}

// A "name=<hex>" line of `size` bytes into `target`, once: ok, or the given
// faults for a bad value and a second line.
flow_key_status take_hex_line(std::string_view value, uint8_t* target, std::size_t size, bool& seen,
                              flow_key_status bad, flow_key_status repeated) {
    // The value is parsed before the repeat check, so a second valid line has already replaced
    // `target` when `repeated` is returned. Callers therefore pass scratch memory and drop it on
    // any fault.
    if (!parse_hex(value, target, size)) return bad;
    if (seen) return repeated;
    seen = true;
    return flow_key_status::ok;
}

}  // namespace

flow_key_result flow_key_read(const char* path, flow_key& out) {
    // Parsing goes to a local copy, so `out` changes only when the whole file is good.
    flow_key parsed{};
    bool have_key = false;
    bool have_iv = false;
    flow_key_result result = read_key_lines(path, [&](std::string_view line, int) {
        // The name must match to the letter, with no space before the equals sign: "key =" ends up
        // as bad_line.
        if (line.substr(0, 4) == "key=") {
            return take_hex_line(line.substr(4), parsed.key, kAesKeySize, have_key, flow_key_status::bad_line,
                                 flow_key_status::repeated);
        }
        if (line.substr(0, 3) == "iv=") {
            return take_hex_line(line.substr(3), parsed.iv, kAesBlockSize, have_iv, flow_key_status::bad_line,
                                 flow_key_status::repeated);
        }
        // The mac= line is optional; has_mac both catches a repeat and tells later code that a MAC
        // key is there.
        if (line.substr(0, 4) == "mac=") {
            return take_hex_line(line.substr(4), parsed.mac, kMacKeySize, parsed.has_mac,
                                 flow_key_status::bad_mac_line, flow_key_status::repeated_mac);
        }
        if (line.substr(0, 7) == "verify=") {
            // Several lines: the keys of a rotation, old and new, side by side.
            if (parsed.verify_count == static_cast<int>(kMaxVerifyKeys)) return flow_key_status::too_many_verify;
            // The count goes up only after a good parse, so it is always the index of the next
            // free slot.
            if (!parse_hex(line.substr(7), parsed.verify[parsed.verify_count], kVerifyKeySize)) {
                return flow_key_status::bad_verify_line;
            }
            ++parsed.verify_count;
            return flow_key_status::ok;
        }
        // An unknown name is a fault, not skipped. A signing key file is thus refused here at its
        // sign= line.
        return flow_key_status::bad_line;
    });
    // Checked only when every line was good, so a line fault is reported first. If both are
    // missing, the key is the one named.
    if (result.status == flow_key_status::ok && (!have_key || !have_iv)) {
        result.status = !have_key ? flow_key_status::missing_key : flow_key_status::missing_iv;
    }
    if (result.status == flow_key_status::ok) out = parsed;
    // Runs on success and failure alike, after the copy to `out`.
    flow_key_wipe(&parsed, sizeof parsed);
    return result;
}

// Accepts only a sign= line besides comments and blanks, so an image key file fails at its first
// key line. `seed` is written only on success.
flow_key_result flow_sign_key_read(const char* path, uint8_t seed[kSignSeedSize]) {
    uint8_t parsed[kSignSeedSize] = {};
    bool have_seed = false;
    flow_key_result result = read_key_lines(path, [&](std::string_view line, int) {
        if (line.substr(0, 5) == "sign=") {
            return take_hex_line(line.substr(5), parsed, kSignSeedSize, have_seed, flow_key_status::bad_sign_line,
                                 flow_key_status::repeated_sign);
        }
        return flow_key_status::bad_sign_line;
    });
    if (result.status == flow_key_status::ok && !have_seed) result.status = flow_key_status::missing_sign;
    if (result.status == flow_key_status::ok) std::memcpy(seed, parsed, kSignSeedSize);
    flow_key_wipe(parsed, sizeof parsed);
    return result;
}

flow_key_loaded flow_key_load(const char* path) {
    flow_key_loaded loaded;
    flow_key key{};
    const flow_key_result result = flow_key_read(path, key);
    // No wipe is needed on this path: flow_key_read leaves `key` as it was, all zero, when it
    // fails.
    if (result.status != flow_key_status::ok) {
        loaded.error = flow_key_describe(result);
        return loaded;
    }
    flow_key_install(key);
    loaded.ok = true;
    // A readable-by-others file does not stop the load; the flag and mode are passed to the caller
    // to act on.
    loaded.exposed = flow_key_exposed(path, loaded.mode);
    return loaded;
}

// The texts are worded to follow the file's name. They give line numbers but never the line
// itself, so no key digits get into a message.
std::string flow_key_describe(const flow_key_result& result) {
    switch (result.status) {
        case flow_key_status::ok:
            return "ok";
        case flow_key_status::unreadable:
            return std::string("cannot be read: ") + std::strerror(result.error_number);
        case flow_key_status::too_large:
            return "too large for a key file";
        case flow_key_status::bad_line:
            return "line " + std::to_string(result.line) +
                   " is not key=<32 hex digits> or iv=<32 hex digits>";
        case flow_key_status::repeated:
            return "line " + std::to_string(result.line) + " repeats key= or iv=";
        case flow_key_status::bad_mac_line:
            return "line " + std::to_string(result.line) + " is not mac=<64 hex digits>";
        case flow_key_status::repeated_mac:
            return "line " + std::to_string(result.line) + " repeats mac=";
        case flow_key_status::missing_key:
            return "has no key= line";
        case flow_key_status::missing_iv:
            return "has no iv= line";
        case flow_key_status::bad_verify_line:
            return "line " + std::to_string(result.line) + " is not verify=<64 hex digits>";
        case flow_key_status::too_many_verify:
            return "line " + std::to_string(result.line) + ": more than " + std::to_string(kMaxVerifyKeys) +
                   " verify= lines";
        case flow_key_status::bad_sign_line:
            return "line " + std::to_string(result.line) + " is not sign=<64 hex digits>";
        case flow_key_status::repeated_sign:
            return "line " + std::to_string(result.line) + " repeats sign=";
        case flow_key_status::missing_sign:
            return "has no sign= line";
    }
    return "unknown fault";
}

namespace {

// Writes the high half first, the reverse of parse_hex: 0x1F becomes "1f".
void append_hex(std::string& text, const uint8_t* bytes, std::size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < size; ++i) {
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0xF];
    }
}

}  // namespace

// Writes what flow_key_read accepts; the heading starts with # and is skipped on reading.
std::string flow_key_format(const flow_key& key) {
    std::string text = key.has_mac ? "# Resource image key (AES-128-CBC) and MAC key (HMAC-SHA-256). "
                                     "Keep this file private.\nkey="
                                   : "# Resource image key (AES-128-CBC). Keep this file private.\nkey=";
    // Room for every line, so that no copy of the key is left behind by growth.
    text.reserve(text.size() + 256 + static_cast<std::size_t>(key.verify_count) * 80);
    append_hex(text, key.key, sizeof key.key);
    text += "\niv=";
    append_hex(text, key.iv, sizeof key.iv);
    text += "\n";
    if (key.has_mac) {
        text += "mac=";
        append_hex(text, key.mac, sizeof key.mac);
        text += "\n";
    }
    for (int index = 0; index < key.verify_count; ++index) {
        text += "verify=";
        append_hex(text, key.verify[index], kVerifyKeySize);
        text += "\n";
    }
    return text;
}

// No newline at the end; the caller adds its own.
std::string flow_verify_line(const uint8_t public_key[kVerifyKeySize]) {
    std::string text = "verify=";
    append_hex(text, public_key, kVerifyKeySize);
    return text;
}

std::string flow_sign_key_format(const uint8_t seed[kSignSeedSize], const uint8_t public_key[kVerifyKeySize]) {
    std::string text = "# Image signing key (Ed25519). Keep this file private; stations need only the\n"
                       "# verify= line below, in their key file.\n# ";
    text.reserve(text.size() + 256);
    // The text before this ends in "# ", which makes the verify= line a comment. Without it
    // flow_sign_key_read would refuse the file with bad_sign_line.
    text += flow_verify_line(public_key);
    text += "\nsign=";
    append_hex(text, seed, kSignSeedSize);
    text += "\n";
    return text;
}
