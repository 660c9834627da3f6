// `burn-all dashboard`: the records page over every station that writes to
// one store (PostgreSQL), with a summary per station and port; serves until
// SIGINT, SIGTERM or SIGHUP.
#pragma once

#include <string>
#include <vector>

extern const char kDashboardUsage[];

// Returns the exit status: 0 after a stop by signal, 1 when the records or
// the address cannot be used, 2 for a bad command line.
int dashboard_command(const std::vector<std::string>& arguments);
