// What burn-all prints: the table of boards (redrawn in place on a terminal,
// one row per change otherwise) and the summary at the end.
#pragma once

#include <string>
#include <vector>

#include "board.h"

// `station`: with the port's counts of the shift (OK and FAILED columns).
std::string board_table_header(bool station = false);
// `colour`: the result in colour (only for a terminal that wants it).
std::string board_table_row(const board& b, bool colour = false, bool station = false);

// Whether a running board's partition transfer is under way: its bytes are
// known and the step of that transfer runs ("partition boot", "verify boot").
bool board_transfer_shown(const board& b);

// The bytes of a running board's partition transfer, "boot 12.0/16.0 MiB
// 48 MB/s" (shown after its result); empty when none is under way.
std::string board_transfer_text(const board& b);

// Why a failed board failed, in one line: the first error line of what the
// failed step printed, else the flow's or the driver's own reason.
std::string board_failure_reason(const board& b);

// The summary: a count line, a row per board (result, step, time, peak RSS,
// log) and one "failed:" line per failure; `missing` adds a failure line for
// boards that were awaited but never appeared (empty: none).
std::string board_summary(const std::vector<board>& boards, const std::string& missing);
