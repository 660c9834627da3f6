// The parallel burn: finds boards by their USB port, starts one burn per
// port as each appears, follows every burn's output into its log and the
// table, and ends with the summary.
#pragma once

#include "options.h"

// Runs the whole burn; returns the exit status (see kBurnAllUsage).
int burn_all_run(const burn_all_options& options, const std::string& program);
