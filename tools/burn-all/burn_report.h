// The burn's report pipe: the flow tells burn-all what the records need
// (flow name and version, chip id, partitions) as tab-separated lines on a
// pipe of their own (flows/burn/burn_report.lua), never mixed with the text
// meant for people.
#pragma once

#include <string>
#include <string_view>

#include "burn_record.h"
#include "flow_progress.h"

// The variable that names the pipe's descriptor in the burn.
extern const char kReportVariable[];

// What one report line changed.
enum class report_effect {
    none,      // not a report, or malformed: ignored
    record,    // what the records store keeps
    progress,  // the bytes of a transfer (shown in the table)
};

// Reads one line (without its line end) into `record` or, for the bytes of
// a transfer ("progress NAME PHASE DONE TOTAL"), into `progress`; `now` is
// the driver's clock, for the rate.
report_effect burn_report_line(burn_record& record, flow_progress& progress, std::string_view line, double now);

// Reads what the non-blocking `fd` holds now, keeping a part line in
// `pending`. At the end of the pipe (or an error) closes it and sets `fd`
// to -1. True when a transfer's bytes changed.
bool burn_report_read(int& fd, std::string& pending, burn_record& record, flow_progress& progress, double now);
