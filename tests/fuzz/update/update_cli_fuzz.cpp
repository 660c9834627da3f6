// Fuzz entry for the two parsers of the `update` command line that take
// outside input without a device: the device word and the memory view. The
// first input byte picks the target:
//   even: the rest, split at zero bytes, is the command line after the program
//         name (at most kMaxWords words);
//   odd:  the next 4 bytes are the view's address, the rest its data; the
//         view's length is the data length less (first byte >> 1) mod 4, so
//         lengths that are not whole words are reached while the buffer,
//         like every caller's, stays sized in whole words.
// Every result is checked against what the command line relies on; a broken
// rule aborts, so the corpus replay fails in the normal suite too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device_argument.h"
#include "exact_copy.h"
#include "fuzz_check.h"
#include "memory_view.h"

namespace {

using zrv::cli::DeviceArgument;
using zrv::cli::DeviceArgumentKind;

constexpr std::size_t kMaxWords = 8;
constexpr std::size_t kMaxInput = 1u << 16;
constexpr std::size_t kAddressBytes = 4;

using fuzz::Require;

bool starts_with(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool only_digits(const char* text) { return std::strspn(text, "0123456789") == std::strlen(text); }

void check_device_word(const uint8_t* data, std::size_t size) {
    std::vector<std::string> words = {"update"};
    std::string word;
    for (std::size_t i = 0; i < size && words.size() <= kMaxWords; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    if (words.size() <= kMaxWords) words.push_back(word);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    const DeviceArgument arg = zrv::cli::parse_device_argument(argc, argv.data());
    Require(arg.first_word >= 0 && arg.first_word <= argc, "list starts inside argv");
    Require(arg.count >= 0 && arg.first_word + arg.count == argc, "count reaches argv's end");
    if (argc <= 2) {
        Require(arg.kind == DeviceArgumentKind::Number && arg.number == 0 && arg.count == 0,
                "no device word: device 0, no arguments");
        return;
    }
    const char* device_word = argv[2];
    switch (arg.kind) {
        case DeviceArgumentKind::Number:
            Require(arg.number >= 0 && arg.number <= zrv::cli::kMaxDeviceNumber,
                    "a selected number names a slot");
            Require(!starts_with(device_word, "dev") || only_digits(device_word + 3),
                    "a dev word selects only with digits after dev");
            Require(arg.first_word == (starts_with(device_word, "dev") ? 3 : 2),
                    "only a device word is skipped");
            Require(starts_with(device_word, "dev") || arg.number == 0,
                    "without a device word, device 0");
            break;
        case DeviceArgumentKind::Path:
            Require(starts_with(device_word, "path-") && !starts_with(device_word, "dev"),
                    "a path word begins with path-");
            Require(arg.path == device_word + 5, "the name follows path-");
            Require(arg.number == zrv::cli::kNoDeviceNumber, "a path selects no number");
            Require(arg.first_word == 3, "the path word is skipped");
            break;
        case DeviceArgumentKind::Malformed:
            Require(starts_with(device_word, "dev"), "only a dev word is malformed");
            Require(std::strlen(device_word) > 5 || !only_digits(device_word + 3),
                    "malformed: too long or not digits after dev");
            break;
        case DeviceArgumentKind::TooLarge:
            Require(starts_with(device_word, "dev") && std::strlen(device_word) <= 5 &&
                        only_digits(device_word + 3),
                    "too large: a short dev word of digits");
            Require(arg.number > zrv::cli::kMaxDeviceNumber, "too large: above the last slot");
            break;
    }
}

void check_memory_view(uint8_t selector, const uint8_t* data, std::size_t size) {
    if (size < kAddressBytes) return;
    uint32_t address = 0;
    for (std::size_t i = 0; i < kAddressBytes; ++i) address |= uint32_t{data[i]} << (8 * i);
    data += kAddressBytes;
    size -= kAddressBytes;
    const std::size_t words = size / zrv::cli::kViewWordBytes;
    const std::size_t buffer_size = words * zrv::cli::kViewWordBytes;
    const std::size_t cut = (selector >> 1) % zrv::cli::kViewWordBytes;
    const uint32_t length = static_cast<uint32_t>(buffer_size >= cut ? buffer_size - cut : 0);

    // Any read past the whole words is caught.
    const auto exact = fuzz::ExactCopy(data, buffer_size);
    const std::string text = zrv::cli::format_memory_view(exact.get(), length, address);

    // "\n%08X: " per row (11 characters), "%08x " per word (9), a final newline.
    const std::size_t rows = (length + 15) / 16;
    const std::size_t shown_words = (length + 3) / 4;
    Require(text.size() == rows * 11 + shown_words * 9 + 1, "view size");
    Require(!text.empty() && text.back() == '\n', "view ends in a newline");
    if (rows != 0) {
        char first[16];
        std::snprintf(first, sizeof first, "\n%08X: ", address);
        Require(text.compare(0, 11, first) == 0, "first row labelled with the address");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > kMaxInput) return 0;
    if ((data[0] & 1) == 0) {
        check_device_word(data + 1, size - 1);
    } else {
        check_memory_view(data[0], data + 1, size - 1);
    }
    return 0;
}
