/*
 * Turns the state of boards into text: a header and rows for the live table, and a summary for the
 * end. The row and the summary share the same helpers for the failed step and the reason, so both
 * tell the same story about a board. Nothing here prints or changes a board; each function builds
 * its string from the fields as they stand at the call.
 */
#include "board_table.h"

#include "table_text.h"

#include <cstdio>

namespace {

using table_text::format;
using table_text::printable;

const char* result_text(board_state state) {
    switch (state) {
    case board_state::waiting: return "waiting";
    case board_state::running: return "running";
    case board_state::ok: return "ok";
    case board_state::failed: return "FAILED";
    }
    return "?";
}

// The widths pad but do not cut. 12 and 28 are also the limits given to printable for the port and
// the step, so change them together.
constexpr char kRow[] = "%-12s %-5s %-28s %-8s %s\n";
// Room for the reason of a failure beside its result in the table.
constexpr std::size_t kTableReasonRoom = 60;
// The summary has a line for each failure, so it can afford far more of the reason than a table
// row.
constexpr std::size_t kSummaryReasonRoom = 400;

// SGR colours of the results: ok green, FAILED red, running yellow.
const char* result_colour(board_state state) {
    // Waiting has no colour, and its empty string tells the row builder to add no reset code
    // either.
    switch (state) {
    case board_state::ok: return "\033[32m";
    case board_state::failed: return "\033[31m";
    case board_state::running: return "\033[33m";
    case board_state::waiting: break;
    }
    return "";
}

// Bytes in MiB, or KiB below one MiB, with one decimal.
std::string size_pair(uint64_t done, uint64_t total) {
    constexpr double kKiB = 1024.0;
    constexpr double kMiB = 1024.0 * 1024.0;
    // The total picks the unit for both numbers, so they can be compared at a glance: half of 1
    // MiB reads "0.5/1.0 MiB", not a mix of units.
    if (total < 1024 * 1024) return format("%.1f/%.1f KiB", done / kKiB, total / kKiB);
    return format("%.1f/%.1f MiB", done / kMiB, total / kMiB);
}

}  // namespace

bool board_transfer_shown(const board& b) {
    const flow_progress& p = b.progress;
    if (b.state != board_state::running || p.transfer.empty() || p.transfer_total == 0) return false;
    // A transfer's name and byte counts alone do not prove that it is still running, so the
    // current step must name the same partition.
    return p.step == "partition " + p.transfer || p.step == "verify " + p.transfer;
}

std::string board_transfer_text(const board& b) {
    if (!board_transfer_shown(b)) return {};
    const flow_progress& p = b.progress;
    std::string text = printable(p.transfer, 32) + " " + size_pair(p.transfer_done, p.transfer_total);
    // Rates use decimal megabytes, unlike the sizes. Below 10 MB/s one decimal is kept: 4.5e6
    // gives "4.5 MB/s" and 48e6 gives "48 MB/s".
    if (p.transfer_rate > 0) text += format(p.transfer_rate < 10e6 ? " %.1f MB/s" : " %.0f MB/s", p.transfer_rate / 1e6);
    return text;
}

std::string board_failed_step(const board& b) {
    if (!b.progress.failed_step.empty()) return b.progress.failed_step;
    if (!b.progress.step.empty()) return b.progress.step;
    // A process id or an exit status shows that the burn was launched, even if it named no step.
    return b.pid > 0 || b.exit_status >= 0 ? "start" : "-";
}

std::string board_failure_reason(const board& b) {
    // The driver's own error wins, then the first error the step printed, then the flow's reason.
    // The exit status is the last resort, and -1 there means that nothing ran.
    if (!b.error.empty()) return b.error;
    if (!b.progress.output_error.empty()) return b.progress.output_error;
    if (!b.progress.reason.empty()) return b.progress.reason;
    return b.exit_status >= 0 ? format("pkgburner exit status %d", b.exit_status) : "not burned";
}

constexpr char kStationRow[] = "%-12s %-5s %-28s %-8s %4s %6s  %s\n";

std::string board_table_header(bool station) {
    if (station) return format(kStationRow, "PORT", "STAGE", "STEP", "PROGRESS", "OK", "FAILED", "RESULT");
    return format(kRow, "PORT", "STAGE", "STEP", "PROGRESS", "RESULT");
}

std::string board_table_row(const board& b, bool colour, bool station) {
    const flow_progress& p = b.progress;
    const std::string stage = p.stage.empty() ? "-" : p.stage;
    std::string step = p.step.empty() ? "-" : printable(p.step, 28);
    std::string progress = "-";
    // The index includes the step in progress, so it is lowered by one until that step is done:
    // step 3 of 8 shows 2/8 while running and 3/8 afterwards. An ok board shows its full index in
    // any case.
    if (p.total > 0) progress = format("%d/%d", p.step_done || b.state == board_state::ok ? p.index : p.index - 1, p.total);
    std::string result = result_text(b.state);
    if (b.state == board_state::failed) {
        step = printable(board_failed_step(b), 28);
        result += "  " + printable(board_failure_reason(b), kTableReasonRoom);
    }
    // Colour codes take up bytes without taking up columns, which would upset a padded field. The
    // result can carry them because it is the last column and has no width. The transfer text is
    // added afterwards and stays uncoloured.
    if (colour && *result_colour(b.state) != '\0') result = result_colour(b.state) + result + "\033[0m";
    const std::string transfer = board_transfer_text(b);
    if (!transfer.empty()) result += "  " + transfer;
    if (station) {
        return format(kStationRow, printable(b.port, 12).c_str(), stage.c_str(), step.c_str(), progress.c_str(),
                      std::to_string(b.burns_ok).c_str(), std::to_string(b.burns_failed).c_str(), result.c_str());
    }
    return format(kRow, printable(b.port, 12).c_str(), stage.c_str(), step.c_str(), progress.c_str(),
                  result.c_str());
}

std::string board_summary(const std::vector<board>& boards, const std::string& missing) {
    int ok = 0;
    for (const board& b : boards) ok += b.state == board_state::ok;
    // Every board that is not ok counts as failed, even one waiting or running, so the figures
    // make sense only once all burns are over.
    const int failed = static_cast<int>(boards.size()) - ok;
    std::string text = format("burn-all: %zu board(s): %d ok, %d failed\n", boards.size(), ok, failed);
    if (!boards.empty()) {
        text += format("%-12s %-7s %-28s %9s %10s  %s\n", "PORT", "RESULT", "STEP", "TIME", "PEAK RSS", "LOG");
    }
    std::string failures;
    for (const board& b : boards) {
        // A start time of 0 marks a board that never started, for which a duration would mean
        // nothing.
        const bool ran = b.started > 0;
        const std::string step = b.state == board_state::ok ? "-" : printable(board_failed_step(b), 28);
        const std::string time = ran ? format("%.1f s", b.ended - b.started) : "-";
        const std::string rss = b.peak_rss_kib > 0 ? format("%.1f MiB", b.peak_rss_kib / 1024.0) : "-";
        text += format("%-12s %-7s %-28s %9s %10s  %s\n", printable(b.port, 12).c_str(), result_text(b.state),
                       step.c_str(), time.c_str(), rss.c_str(), b.log_path.empty() ? "-" : b.log_path.c_str());
        if (b.state == board_state::ok) continue;
        // The update line first, then the flow's account of the step and
        // how pkgburner ended.
        std::string why = board_failure_reason(b);
        // Adds in brackets what the main reason left out. With a printed error E, a flow reason R
        // and status 1 this gives "E (R; pkgburner exit status 1)". Without E the reason is
        // already R, so only the status is added. With neither, the status is itself the reason
        // and must not appear twice.
        if (b.error.empty() && (!b.progress.output_error.empty() || !b.progress.reason.empty())) {
            std::string account = b.progress.output_error.empty() ? "" : b.progress.reason;
            if (b.exit_status >= 0) {
                account += (account.empty() ? "" : "; ") + format("pkgburner exit status %d", b.exit_status);
            }
            if (!account.empty()) why += " (" + account + ")";
        }
        why = printable(why, kSummaryReasonRoom);
        failures += "failed: " + printable(b.port, 40);
        // The step is "-" for a board that never started, and is then left out of the sentence.
        if (step != "-") failures += " at step " + step;
        failures += ": " + why + "\n";
    }
    // Boards that never appeared have no entry in the list, so they add a line here but are not
    // part of the counts above.
    if (!missing.empty()) failures += "failed: " + missing + "\n";
    return text + failures;
}
