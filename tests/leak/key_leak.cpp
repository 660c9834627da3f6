/*
 * Turns key bytes into the texts a program could print them as, then searches output for those
 * texts. forms_of builds the list of named texts, and find returns the names of those that occur.
 * from_hex goes the other way and reads a key from its hex text. Nothing is shared between calls,
 * so one list of forms can serve many searches.
 */
#include "key_leak.h"

namespace key_leak {

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Base64 of whole 3-byte groups only.
std::string base64_groups(const std::vector<uint8_t>& bytes) {
    std::string text;
    for (std::size_t at = 0; at + 3 <= bytes.size(); at += 3) {
        const uint32_t group = static_cast<uint32_t>(bytes[at]) << 16 | static_cast<uint32_t>(bytes[at + 1]) << 8 |
                               bytes[at + 2];
        // Takes the 24 bits six at a time from the top: the bytes 00 ff 10 give the indexes 0, 15,
        // 60, 16, so "AP8Q".
        for (int shift = 18; shift >= 0; shift -= 6) text += kBase64[(group >> shift) & 0x3F];
    }
    return text;
}

std::string hex(const std::vector<uint8_t>& bytes, const char* digits) {
    std::string text;
    for (uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

}  // namespace

std::vector<form> forms_of(const std::vector<uint8_t>& key) {
    std::vector<form> forms = {
        {"raw", std::string(key.begin(), key.end())},
        {"hex", hex(key, "0123456789abcdef")},
        {"HEX", hex(key, "0123456789ABCDEF")},
    };
    // After 0, 1 or 2 bytes of something else: the first group that mixes
    // them with the key is left out, and so is a last group the key does not fill.
    for (std::size_t before = 0; before < 3; ++before) {
        std::vector<uint8_t> shifted(before, 0);
        shifted.insert(shifted.end(), key.begin(), key.end());
        std::string text = base64_groups(shifted);
        // A 16-byte key leaves 20, 16 and 20 characters for 0, 1 and 2 bytes before it.
        if (before > 0) text.erase(0, 4);
        forms.push_back({"base64+" + std::to_string(before), text});
    }
    return forms;
}

std::vector<uint8_t> from_hex(std::string_view text) {
    auto value = [](char digit) {
        if (digit >= '0' && digit <= '9') return digit - '0';
        if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
        if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
        return -1;
    };
    std::vector<uint8_t> bytes;
    if (text.size() % 2 != 0) return {};
    for (std::size_t at = 0; at < text.size(); at += 2) {
        const int high = value(text[at]);
        const int low = value(text[at + 1]);
        // One bad digit drops the bytes already read too.
        if (high < 0 || low < 0) return {};
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return bytes;
}

std::vector<std::string> find(std::string_view text, const std::vector<form>& forms) {
    std::vector<std::string> found;
    for (const form& candidate : forms) {
        // An empty text would match at position 0 of everything; keys too short to fill a group
        // give such forms.
        if (!candidate.bytes.empty() && text.find(candidate.bytes) != std::string_view::npos) {
            found.push_back(candidate.name);
        }
    }
    return found;
}

}  // namespace key_leak
