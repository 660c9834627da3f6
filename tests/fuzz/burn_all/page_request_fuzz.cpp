// Fuzz entry for what burn-all's page reads from a request itself: the log
// name of /logs/NAME, the records filters (the query as NAME=VALUE pairs
// joined by '&', decoded) and the --http address. A name it accepts must
// stay inside the log folder; accepted filters must be in their normal form.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "fuzz_check.h"
#include "page_requests.h"
#include "usb_port.h"

using fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    if (page_log_name_valid(text)) {
        Require(text.find('/') == std::string::npos, "a log name has no folder");
        Require(text.find('\0') == std::string::npos, "a log name has no NUL");
        Require(text.front() != '.', "a log name is neither hidden nor a parent");
        Require(text.size() <= kLogNameMax, "a log name is short");
    }

    std::multimap<std::string, std::string> parameters;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('&', start);
        if (end == std::string::npos) end = text.size();
        const std::string pair = text.substr(start, end - start);
        const std::size_t equals = pair.find('=');
        parameters.emplace(pair.substr(0, equals), equals == std::string::npos ? "" : pair.substr(equals + 1));
        start = end + 1;
    }
    records_request request;
    std::string error;
    if (page_records_request(parameters, request, error)) {
        Require(request.limit >= 1 && request.limit <= kRecordsShownMax, "the limit is bounded");
        Require(request.filter.port.empty() || usb_port_valid(request.filter.port), "the port is a port");
        Require(request.filter.chip_id.find_first_not_of("0123456789abcdef") == std::string::npos,
                "the chip id is lower-case hex");
        Require(request.filter.since.empty() || request.filter.since.size() == 24, "the time is in its normal form");
    } else {
        Require(!error.empty(), "a refusal says why");
    }

    std::string host;
    int port = -1;
    error.clear();
    if (page_listen_address(text, host, port, error)) {
        Require(port >= 0 && port <= 65535, "the port is a TCP port");
        Require(!host.empty(), "there is an address");
    } else {
        Require(!error.empty(), "a refusal says why");
    }
    return 0;
}
