// What the page's server reads from a request itself (the HTTP library parses
// the request line, headers and query): the log name of /logs/NAME, the
// record filters of /records and /api/records, and the --http address.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "record_store.h"

// Longest log name served (a burn's log is named by time, port and chip id).
constexpr std::size_t kLogNameMax = 200;
// Most records a page or an answer holds.
constexpr int kRecordsShownMax = 1000;
constexpr int kRecordsShownDefault = 200;

// A log file name that can only name a file directly in the logs folder:
// letters, digits, '.', '_' and '-', not starting with '.', ending ".log".
bool page_log_name_valid(std::string_view name);

// The filters of a records request: chip (hex), port, result (ok, failed,
// interrupted, running), since (a UTC time), limit (1 to kRecordsShownMax).
struct records_request {
    record_filter filter;
    std::string result;
    int limit = kRecordsShownDefault;
};

// Reads the query's parameters (already decoded); an empty value is no
// filter. False with the reason for an unknown name or a bad value.
bool page_records_request(const std::multimap<std::string, std::string>& parameters, records_request& request,
                          std::string& error);

// "PORT" (on 127.0.0.1), "ADDRESS:PORT" or "[IPV6]:PORT", port 0 to 65535
// (0: any free one). False with the reason otherwise.
bool page_listen_address(const std::string& text, std::string& host, int& port, std::string& error);
