// What a board's burn has reached, read from the lines the burn flow prints:
//   MSG[BURN][3/14] confirm password: 'update' 'identify' ...   a step starts
//   MSG[BURN][3/14] confirm password: done in 0.012 s            it ends
//   ERR[BURN][9/14] partition boot failed after 0.100 s: WHY     it fails
//   ERR[BURN]  | ERR:write data to media failed                  what update printed
//   ERR[BURN]burn failed at step: partition boot                 the burn ends
//   Burn done: 2 partition(s) in 1.23 s                          success
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct flow_progress {
    std::string stage;        // "ROM", "BL2" or "TPL" (empty before the first step)
    std::string step;         // the step running or last run
    int index = 0;            // its place, from 1
    int total = 0;            // steps of the burn
    bool step_done = false;   // the step has ended well
    std::string failed_step;  // the step the flow names as failed
    std::string reason;       // why: the failed step's message, else the first error line
    std::string output_error; // the first error line of the failed step's output
    bool burn_done = false;   // the flow printed its summary

    // The partition transfer under way, from the burn's report pipe
    // (burn_report.h): bytes done of total, and the rate since it began.
    std::string transfer;        // the partition's name (empty: none yet)
    std::string transfer_phase;  // "write" or "read"
    uint64_t transfer_done = 0;
    uint64_t transfer_total = 0;
    uint64_t transfer_first = 0;    // bytes at its first report
    double transfer_started = 0;    // when that came, seconds on the driver's clock
    double transfer_rate = 0;       // bytes per second (0: not known yet)
};

// The boot stage a step of the burn flow talks to.
std::string flow_stage_of(std::string_view step);

// Whether a line that update printed reports an error ("ERR:...",
// "[update]ERR(L1111):...", "[ZrvUsbRom]Err:...", "[LUSB]Fail in ...").
bool flow_error_line(std::string_view line);

// Reads one line of the flow's output (without its line end) into `progress`;
// returns true when something shown in the table changed.
bool flow_progress_read(flow_progress& progress, std::string_view line);
