#include "device_argument.h"

#include <cstdlib>
#include <cstring>

namespace zrv::cli {

namespace {

constexpr char kDevPrefix[] = "dev";
constexpr char kPathPrefix[] = "path-";
constexpr std::size_t kDevPrefixLength = sizeof kDevPrefix - 1;
constexpr std::size_t kPathPrefixLength = sizeof kPathPrefix - 1;

// "dev" and one digit: the short device word of some commands.
constexpr std::size_t kShortDevWordLength = 4;

// Words of the command line before the device word: program and sub-command.
constexpr int kDeviceWordIndex = 2;

bool starts_with(const char* text, const char* prefix, std::size_t length) {
    return std::strncmp(text, prefix, length) == 0;
}

}  // namespace

DeviceArgument parse_device_argument(int argc, char* const* argv) {
    DeviceArgument result;
    if (argc <= kDeviceWordIndex) {
        result.number = 0;
        result.first_word = argc < 0 ? 0 : argc;
        result.count = 0;
        return result;
    }
    const char* word = argv[kDeviceWordIndex];
    result.first_word = kDeviceWordIndex + 1;
    result.count = argc - result.first_word;

    if (starts_with(word, kDevPrefix, kDevPrefixLength)) {
        if (std::strlen(word) > static_cast<std::size_t>(kMaxDevWordLength)) {
            result.kind = DeviceArgumentKind::Malformed;
            return result;
        }
        // Only "dev" and decimal digits: a typo such as "devx", "dev1x",
        // "dev+2" or "dev 1" must not select a board. "dev" alone is device 0.
        const char* digits = word + kDevPrefixLength;
        if (std::strspn(digits, "0123456789") != std::strlen(digits)) {
            result.kind = DeviceArgumentKind::Malformed;
            return result;
        }
        // At most two digits follow the prefix, so it cannot overflow.
        result.number = std::atoi(digits);
        if (result.number > kMaxDeviceNumber) result.kind = DeviceArgumentKind::TooLarge;
        return result;
    }
    if (starts_with(word, kPathPrefix, kPathPrefixLength)) {
        result.kind = DeviceArgumentKind::Path;
        result.number = kNoDeviceNumber;
        result.path = word + kPathPrefixLength;
        return result;
    }
    // No device word: device 0, and word 2 belongs to the sub-command.
    result.number = 0;
    result.first_word = kDeviceWordIndex;
    result.count = argc - kDeviceWordIndex;
    return result;
}

int short_device_word(const char* word) {
    if (std::strlen(word) != kShortDevWordLength || !starts_with(word, kDevPrefix, kDevPrefixLength)) return -1;
    const char digit = word[kDevPrefixLength];
    return digit >= '0' && digit <= '9' ? digit - '0' : -1;
}

}  // namespace zrv::cli
