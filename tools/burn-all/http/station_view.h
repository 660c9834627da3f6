// What the page shows of a station at one moment: a copy the driver makes
// when a port changes, handed to the server thread whole, so the server never
// reads the driver's own data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board.h"

struct port_view {
    std::string port;
    std::string state;  // "waiting", "burning", "ok" or "failed"
    std::string stage;  // "ROM", "BL2", "TPL" or empty
    std::string step;   // the step running, or the failed one
    int step_index = 0;
    int step_total = 0;
    // The partition transfer under way, as the table shows it (none: empty
    // names, no bytes; the bar then counts steps).
    std::string transfer;      // the partition's name
    std::string phase;         // "write" or "read" (back, to verify)
    uint64_t bytes_done = 0;
    uint64_t bytes_total = 0;
    double rate = 0;           // bytes per second (0: not known yet)
    double elapsed = 0;        // seconds of the current or last burn
    std::string message;       // a failure's first line
    std::string log;           // the burn's log file name (no folder)
    // Burns of this port: in a station the shift's counters (those of the
    // end-of-shift summary), else this run's one burn.
    long ok = 0;
    long failed = 0;
    long interrupted = 0;
};

struct station_view {
    std::string station;
    std::string package;         // file name, with the flow's name and version when known
    std::string package_sha256;
    double uptime = 0;           // seconds since burn-all started
    double first_burn = -1;      // seconds since burn-all started when the first burn began (-1: none)
    bool finished = false;       // burn-all is ending: no more changes follow
    int64_t time_ms = 0;         // when the view was made, wall clock, ms since 1970
    std::vector<port_view> ports;
};

// The view of one board; `clock`: now, on the driver's clock; `station`:
// burn-all runs a station (counts of the shift).
port_view port_view_of(const board& b, double clock, bool station);

// The view as /api/ports and the events send it (one JSON object):
//   {"station","package","package_sha256","finished","uptime","time" (ms since 1970),
//    "counts":{"burned","failed","interrupted","yield","per_hour"},
//    "ports":[{"port","state","stage","step","step_index","step_total","transfer","phase",
//              "bytes_done","bytes_total","rate","elapsed","message","log","ok","failed","interrupted"}]}
std::string station_view_json(const station_view& view);
