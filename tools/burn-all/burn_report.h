// The burn's report pipe: the flow tells burn-all what the records need
// (flow name and version, chip id, partitions) as tab-separated lines on a
// pipe of their own (flows/burn/burn_report.lua), never mixed with the text
// meant for people.
#pragma once

#include <string>
#include <string_view>

#include "burn_record.h"

// The variable that names the pipe's descriptor in the burn.
extern const char kReportVariable[];

// Reads one line (without its line end) into `record`; a line that is not a
// report, or malformed, is ignored. False for such a line.
bool burn_report_line(burn_record& record, std::string_view line);

// Reads what the non-blocking `fd` holds now into `record`, keeping a part
// line in `pending`. At the end of the pipe (or an error) closes it and
// sets `fd` to -1.
void burn_report_read(int& fd, std::string& pending, burn_record& record);
