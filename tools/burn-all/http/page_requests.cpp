/*
 * Checks text that comes from a request or the command line and turns it into typed values. Each
 * reader returns false on the first bad part, and those that take an error string put the reason
 * there. Outputs may be partly filled by then, so callers must use them only after true.
 */
#include "page_requests.h"

#include <algorithm>
#include <charconv>

#include "usb_port.h"

namespace {

// The whole text must be the number: "80x" stops early, " 80" and "+80" do not parse, and an
// overflow is reported as an error. On false, value may still hold a number outside the range.
bool read_number(std::string_view text, long low, long high, long& value) {
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    return !text.empty() && error == std::errc() && stop == end && value >= low && value <= high;
}

}  // namespace

bool page_log_name_valid(std::string_view name) {
    // The length test comes first because front() and size() - 4 need a name that is long enough;
    // five characters is one plus ".log".
    if (name.size() < 5 || name.size() > kLogNameMax || name.front() == '.') return false;
    if (name.substr(name.size() - 4) != ".log") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

bool page_records_request(const std::multimap<std::string, std::string>& parameters, records_request& request,
                          std::string& error) {
    // A name given twice is applied twice, so its last value wins.
    for (const auto& [name, value] : parameters) {
        // Comes before the name is looked at, so an unknown name with an empty value passes too.
        if (value.empty()) continue;
        if (name == "chip") {
            request.filter.chip_id = record_chip_id_normalize(value);
            if (request.filter.chip_id.empty()) {
                error = "chip wants a chip id in hex";
                return false;
            }
        } else if (name == "port") {
            if (!usb_port_valid(value)) {
                error = "port wants a USB port, e.g. 1-2.3";
                return false;
            }
            request.filter.port = value;
        } else if (name == "result") {
            if (value != "ok" && value != "failed" && value != "interrupted" && value != "running") {
                error = "result wants ok, failed, interrupted or running";
                return false;
            }
            request.result = value;
            // This flag does not tell failed from interrupted; the server's read_records
            // afterwards keeps only records whose result equals request.result.
            request.filter.failed = value == "failed" || value == "interrupted";
        } else if (name == "since") {
            request.filter.since = record_time_normalize(value);
            if (request.filter.since.empty()) {
                error = "since wants a UTC time: 2026-05-04, 2026-05-04T10:11 or 2026-05-04T10:11:12Z";
                return false;
            }
        } else if (name == "limit") {
            long limit = 0;
            if (!read_number(value, 1, kRecordsShownMax, limit)) {
                error = "limit wants a count from 1 to " + std::to_string(kRecordsShownMax);
                return false;
            }
            request.limit = static_cast<int>(limit);
        } else {
            error = "unknown parameter";
            return false;
        }
    }
    return true;
}

bool page_listen_address(const std::string& text, std::string& host, int& port, std::string& error) {
    std::string_view port_text = text;
    host = "127.0.0.1";
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        // For "[::1]:8080" close is 4, so the host is "::1" and the port text starts at 6. "[]:80"
        // is refused by close == 1, and the size test protects the read of text[close + 1].
        if (close == std::string::npos || close == 1 || text.size() < close + 2 || text[close + 1] != ':') {
            error = "--http wants PORT, ADDRESS:PORT or [IPV6-ADDRESS]:PORT";
            return false;
        }
        host = text.substr(1, close - 1);
        port_text = std::string_view(text).substr(close + 2);
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
        // A second colon means an IPv6 address without brackets, where "::1:8080" could not be
        // split with certainty. ":8080" has no address and is refused as well.
        if (colon == 0 || text.find(':') != colon) {
            error = "--http wants PORT, ADDRESS:PORT or [IPV6-ADDRESS]:PORT";
            return false;
        }
        host = text.substr(0, colon);
        port_text = std::string_view(text).substr(colon + 1);
    }
    long number = 0;
    // An empty port, as in "localhost:", fails here, and so does a bare host name, since text
    // without a colon is taken as the port.
    if (!read_number(port_text, 0, 65535, number)) {
        error = "--http wants a TCP port from 0 to 65535";
        return false;
    }
    // Bytes from 0x80 up fail whether char is signed (below ' ') or unsigned (above 0x7f).
    const bool printable = std::all_of(host.begin(), host.end(), [](char c) { return c > ' ' && c < 0x7f; });
    if (!printable || host.size() > 253) {
        error = "--http wants an address of printable characters";
        return false;
    }
    port = static_cast<int>(number);
    return true;
}
