/*
 * Parses unsigned numbers digit by digit and lowercases words, without changing the caller's text.
 */
#include "text_numbers.h"

#include <cctype>

namespace {

bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

uint64_t simple_strtoul(const char* text, char** end, unsigned int base) {
    const char* cursor = text;
    if (*cursor == '0') {
        ++cursor;
        // Needing a digit after the x makes "0xg" read as 0, with the stop position at the x.
        if (*cursor == 'x' && is_hex_digit(cursor[1])) {
            base = 16;
            ++cursor;
        }
        // A leading 0 means octal only while base is still 0: "010" gives 8 then, but 10 when the
        // caller passes base 10.
        if (base == 0) base = 8;
    }
    if (base == 0) base = 10;
    uint64_t result = 0;
    while (is_hex_digit(*cursor)) {
        const unsigned value = std::isdigit(static_cast<unsigned char>(*cursor))
                                   ? static_cast<unsigned>(*cursor - '0')
                                   : static_cast<unsigned>(std::toupper(static_cast<unsigned char>(*cursor)) - 55);
        // Letters map to 10 and up ('F' is 70, less 55 is 15), so "12f" in base 10 stops at the f
        // with 12.
        if (value >= base) break;
        result = result * base + value;
        ++cursor;
    }
    if (end != nullptr) *end = const_cast<char*>(cursor);
    return result;
}

std::string strToLower(const char* text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}
