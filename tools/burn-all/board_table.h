// What burn-all prints: the table of boards (redrawn in place on a terminal,
// one row per change otherwise) and the summary at the end.
#pragma once

#include <string>
#include <vector>

#include "board.h"

std::string board_table_header();
std::string board_table_row(const board& b);

// The summary: a count line, a row per board (result, step, time, peak RSS,
// log) and one "failed:" line per failure; `missing` adds a failure line for
// boards that were awaited but never appeared (empty: none).
std::string board_summary(const std::vector<board>& boards, const std::string& missing);
