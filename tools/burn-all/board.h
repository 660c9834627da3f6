// One board of a parallel burn: its port, where its burn stands, and the
// process, pipe, log and lock that belong to it while it burns. In a station
// it is one port over the whole shift: the fields of a burn are set afresh
// at each start, and only the port's state and counters carry over.
#pragma once

#include <sys/types.h>

#include <string>

#include "burn_record.h"
#include "flow_progress.h"
#include "port_lock.h"
#include "port_state.h"

enum class board_state { waiting, running, ok, failed };

struct board {
    std::string port;  // as given or found (checked before anything uses it as a name)
    board_state state = board_state::waiting;
    flow_progress progress;
    std::string error;  // why it failed, when the flow itself could not say

    pid_t pid = -1;    // the burn's pkgburner, leader of its own process group
    int output = -1;   // read end of its joined stdout and stderr
    int log = -1;      // its log file
    std::string log_path;
    port_lock lock;
    std::string pending;  // output after the last line end

    double started = 0;   // seconds on the driver's clock
    double ended = 0;
    double kill_at = 0;   // when a stopped burn gets SIGKILL (0: not stopping)
    int exit_status = -1; // as a shell sees it (128+N for signal N)
    long peak_rss_kib = 0;
    burn_record record;  // what the records store holds of its burn
    int report = -1;     // read end of its report pipe (burn_report.h)
    std::string report_pending;

    // Station only.
    port_state station;
    int burns_ok = 0;           // this shift
    int burns_failed = 0;
    int burns_interrupted = 0;
    std::string last_failure;   // "at step S: WHY" of its last failed burn
    pid_t probe_pid = -1;       // update chipid reading an arrival's chip id
    int probe_output = -1;
    std::string probe_text;
    int probe_reads = 0;        // of the board being asked now
};

// The step a failed board is reported at: the one the flow named, else the
// last one it started, else "start" (nothing ran), or "-" (never started).
std::string board_failed_step(const board& b);
