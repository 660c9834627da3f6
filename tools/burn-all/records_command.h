// `burn-all records`: what the records store holds, filtered, as a table,
// CSV or JSON, and the per-port summary.
#pragma once

#include <string>
#include <vector>

extern const char kRecordsUsage[];

// The file name of the SQLite records in the log folder.
extern const char kRecordsFileName[];

// Runs the command with the words after "records"; returns the exit status.
int records_command(const std::vector<std::string>& arguments);
