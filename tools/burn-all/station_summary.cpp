/*
 * Builds the closing text of a station in one pass over its ports, after a first pass that adds up
 * the totals. Table rows and failure lines grow in separate strings, so that the failures follow
 * the whole table.
 */
#include "station_summary.h"

#include "table_text.h"

#include <cstdio>

namespace {

// All columns are text, so the heading and the counts share one pattern. A longer port is cut to
// 12 characters plus "...", which shifts its row by three.
constexpr char kRow[] = "%-12s %6s %6s %11s\n";
// Room for a port's last failure in its line.
constexpr std::size_t kReasonRoom = 400;

using table_text::format;
using table_text::printable;

}  // namespace

std::string station_summary(const std::vector<board>& ports) {
    int ok = 0, failed = 0, interrupted = 0;
    for (const board& b : ports) {
        ok += b.burns_ok;
        failed += b.burns_failed;
        interrupted += b.burns_interrupted;
    }
    std::string text = format("burn-all: station: %d burn(s) on %zu port(s): %d ok, %d failed, %d interrupted\n",
                              ok + failed + interrupted, ports.size(), ok, failed, interrupted);
    if (!ports.empty()) text += format(kRow, "PORT", "OK", "FAILED", "INTERRUPTED");
    std::string failures;
    for (const board& b : ports) {
        text += format(kRow, printable(b.port, 12).c_str(), std::to_string(b.burns_ok).c_str(),
                       std::to_string(b.burns_failed).c_str(), std::to_string(b.burns_interrupted).c_str());
        if (b.burns_failed > 0) {
            // Joined as strings because format() cuts its result at 511 characters.
            failures += "failed: " + printable(b.port, 40) + ": " + std::to_string(b.burns_failed) +
                        " burn(s), the last " + printable(b.last_failure, kReasonRoom) + "\n";
        } else if (b.state == board_state::failed && b.burns_ok + b.burns_interrupted == 0 && !b.error.empty()) {
            failures += "failed: " + printable(b.port, 40) + ": " + printable(b.error, kReasonRoom) + "\n";
        }
    }
    return text + failures;
}
