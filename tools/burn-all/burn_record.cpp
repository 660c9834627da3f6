/*
 * Turns times and chip ids into the one spelling that records use, and measures how long a burn
 * took. Time text goes through one strict parser into whole UTC seconds plus separate
 * milliseconds, and one formatter writes that pair back. Input that does not fit comes back as an
 * empty string, or as a negative duration, so callers must test for these. Nothing here keeps
 * state between calls.
 */
#include "burn_record.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace {

// Reads "YYYY-MM-DD[(T| )HH:MM[:SS[.fff]]][Z]" into seconds since 1970 (UTC).
bool read_time(const std::string& text, int64_t& seconds, int& millis) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int used = 0;
    // The %n count must be 10, so "2026-5-4", which stops at 8, is refused although its three
    // numbers were read.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &year, &month, &day, &used) != 3 || used != 10) return false;
    std::size_t at = 10;
    millis = 0;
    if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
        if (std::sscanf(text.c_str() + at + 1, "%2d:%2d%n", &hour, &minute, &used) != 2 || used != 5) return false;
        at += 6;
        if (at < text.size() && text[at] == ':') {
            if (std::sscanf(text.c_str() + at + 1, "%2d%n", &second, &used) != 1 || used != 2) return false;
            at += 3;
            if (at < text.size() && text[at] == '.') {
                std::size_t digits = 0;
                int scale = 100;
                // Digits past the third are accepted but add nothing, as scale has reached 0: ".5"
                // gives 500, ".1239" gives 123.
                for (++at; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at, ++digits) {
                    millis += (text[at] - '0') * scale;
                    scale /= 10;
                }
                if (digits == 0) return false;
            }
        }
    }
    if (at < text.size() && text[at] == 'Z') ++at;
    if (at != text.size()) return false;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // timegm takes the fields as UTC, so the machine's time zone has no effect; a second of 60
    // carries into the next minute.
    seconds = static_cast<int64_t>(::timegm(&parts));
    return true;
}

std::string write_time(int64_t seconds, int millis) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    ::gmtime_r(&t, &parts);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis);
    return text;
}

}  // namespace

std::array<std::string*, 14> record_text_fields(burn_record& r) {
    // These point into `r` itself, so writing through them fills the record, and they must not
    // outlive it.
    return {&r.station,   &r.port,   &r.chip_id, &r.package_file, &r.package_sha256, &r.flow_name,      &r.flow_version,
            &r.started,   &r.ended,  &r.result,  &r.failed_step,  &r.failed_message, &r.log_file,       &r.owner};
}

std::string record_time_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return write_time(ms / 1000, static_cast<int>(ms % 1000));
}

double record_seconds(const std::string& started, const std::string& ended) {
    int64_t from = 0, to = 0;
    int from_ms = 0, to_ms = 0;
    if (!read_time(started, from, from_ms) || !read_time(ended, to, to_ms)) return -1;
    // The millisecond difference may be negative: from 10.900 to 12.100 is 2 + (100 - 900) /
    // 1000.0 = 1.2.
    return static_cast<double>(to - from) + (to_ms - from_ms) / 1000.0;
}

std::string record_time_normalize(const std::string& text) {
    int64_t seconds = 0;
    int millis = 0;
    if (!read_time(text, seconds, millis)) return {};
    return write_time(seconds, millis);
}

std::string record_chip_id_normalize(const std::string& text) {
    std::string hex = text.substr(0, 2) == "0x" || text.substr(0, 2) == "0X" ? text.substr(2) : text;
    // A bare "0x" ends here as empty. Leading zeros count towards the 64 digits and are kept:
    // "0x00AB" becomes "00ab".
    if (hex.empty() || hex.size() > 64) return {};
    for (char& c : hex) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return hex;
}
