// Text helpers shared by burn-all's table and summaries.
#pragma once

#include <cstdio>
#include <string>

namespace table_text {

// A port or message as given may be anything: shown cut and with control bytes replaced.
inline std::string printable(const std::string& text, std::size_t room) {
    std::string out;
    for (unsigned char c : text.substr(0, room)) out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    if (text.size() > room) out += "...";
    return out;
}

inline std::string format(const char* pattern, auto... values) {
    char line[512];
    std::snprintf(line, sizeof line, pattern, values...);
    return line;
}

}  // namespace table_text
