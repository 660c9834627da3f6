// The command line of burn-all.
#pragma once

#include <string>
#include <vector>

struct burn_all_options {
    std::vector<std::string> ports;     // --port, in the order given (may be empty: discover)
    int boards = 0;                     // --boards: end after this many (0: no count)
    double wait_seconds = 60;           // --wait: time without a new board before waiting ends
    double timeout_seconds = 0;         // --timeout: longest burn (0: no limit)
    std::string pkgburner;              // --pkgburner (empty: beside burn-all, else on PATH)
    std::string logs = "burn-logs";     // --logs
    std::string records;                // --records (default: burn-records.sqlite in the logs)
    std::string station_name;           // --station-name (default: the host name)
    std::string http;                   // --http ADDRESS:PORT of the page (empty: no page)
    int http_clients = 8;               // --http-clients: viewers of the page at once
    std::vector<std::string> flow_arguments;  // after "--", for pkgburner
    bool list = false;                  // --list (or "list" first): show the boards, burn nothing
    bool station = false;               // --station: burn every board that appears until stopped
    bool wait_given = false;
    bool help = false;
    bool version = false;
};

extern const char kBurnAllUsage[];

// Parses argv[1..]; false with a message in `error` on a bad command line.
bool burn_all_parse(const std::vector<std::string>& arguments, burn_all_options& options, std::string& error);
