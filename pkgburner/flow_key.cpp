// Reading and formatting the image key file.
#include "flow_key.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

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
    constexpr std::string_view kSpace = " \t\r";
    const std::size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

// Holds the file text and wipes it when done.
struct wiped_buffer {
    char data[kMaxKeyFileSize + 1];
    ~wiped_buffer() { flow_key_wipe(data, sizeof data); }
};

}  // namespace

bool flow_key_exposed(const char* path, unsigned& mode) {
    struct stat status {};
    if (stat(path, &status) != 0) return false;
    mode = status.st_mode & 07777u;
    return (status.st_mode & (S_IRWXG | S_IRWXO)) != 0;
}

void flow_key_install(flow_key& key) {
    std::memcpy(keyCbc, key.key, sizeof keyCbc);
    std::memcpy(iv, key.iv, sizeof iv);
    std::memcpy(macKey, key.mac, sizeof macKey);
    macKeySet = key.has_mac;
    flow_key_wipe(&key, sizeof key);
}

void flow_key_forget() {
    flow_key_wipe(keyCbc, sizeof keyCbc);
    flow_key_wipe(iv, sizeof iv);
    flow_key_wipe(macKey, sizeof macKey);
}

void flow_key_wipe(void* data, std::size_t size) {
    explicit_bzero(data, size);
}

flow_key_result flow_key_read(const char* path, flow_key& out) {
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

    flow_key parsed{};
    bool have_key = false;
    bool have_iv = false;
    std::string_view rest(text.data, length);
    int line_number = 0;
    while (!rest.empty()) {
        ++line_number;
        const std::size_t end = rest.find('\n');
        const std::string_view line = trim(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;

        bool* seen = nullptr;
        uint8_t* target = nullptr;
        std::size_t size = kAesKeySize;
        std::string_view value;
        const bool mac_line = line.substr(0, 4) == "mac=";
        if (line.substr(0, 4) == "key=") {
            seen = &have_key;
            target = parsed.key;
            value = line.substr(4);
        } else if (line.substr(0, 3) == "iv=") {
            seen = &have_iv;
            target = parsed.iv;
            value = line.substr(3);
        } else if (mac_line) {
            seen = &parsed.has_mac;
            target = parsed.mac;
            size = kMacKeySize;
            value = line.substr(4);
        }
        if (seen == nullptr || !parse_hex(value, target, size)) {
            result.status = mac_line ? flow_key_status::bad_mac_line : flow_key_status::bad_line;
            result.line = line_number;
            flow_key_wipe(&parsed, sizeof parsed);
            return result;
        }
        if (*seen) {
            result.status = mac_line ? flow_key_status::repeated_mac : flow_key_status::repeated;
            result.line = line_number;
            flow_key_wipe(&parsed, sizeof parsed);
            return result;
        }
        *seen = true;
    }
    if (!have_key || !have_iv) {
        result.status = !have_key ? flow_key_status::missing_key : flow_key_status::missing_iv;
        flow_key_wipe(&parsed, sizeof parsed);
        return result;
    }
    out = parsed;
    flow_key_wipe(&parsed, sizeof parsed);
    return result;
}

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
    }
    return "unknown fault";
}

namespace {

void append_hex(std::string& text, const uint8_t* bytes, std::size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < size; ++i) {
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0xF];
    }
}

}  // namespace

std::string flow_key_format(const flow_key& key) {
    std::string text = key.has_mac ? "# Resource image key (AES-128-CBC) and MAC key (HMAC-SHA-256). "
                                     "Keep this file private.\nkey="
                                   : "# Resource image key (AES-128-CBC). Keep this file private.\nkey=";
    // Room for every line, so that no copy of the key is left behind by growth.
    text.reserve(text.size() + 256);
    append_hex(text, key.key, sizeof key.key);
    text += "\niv=";
    append_hex(text, key.iv, sizeof key.iv);
    text += "\n";
    if (key.has_mac) {
        text += "mac=";
        append_hex(text, key.mac, sizeof key.mac);
        text += "\n";
    }
    return text;
}
