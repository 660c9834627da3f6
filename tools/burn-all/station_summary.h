// The summary at the end of a station's shift: the counts of the whole
// shift, one row per port with its counts, and the last failure of each port
// that had one. It matches the records of the shift: every burn it counts
// was recorded ok, failed or interrupted (a burn that could not start is
// counted failed and has no record).
#pragma once

#include <string>
#include <vector>

#include "board.h"

std::string station_summary(const std::vector<board>& ports);
