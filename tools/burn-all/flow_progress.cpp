/*
 * Turns the lines of a burn's output, one per call, into the progress of one board. A line is
 * sorted first by its tag and then by its "[I/N] " label: labelled lines move the step, stage and
 * counters, while unlabelled error lines can only supply failure details. All state lives in the
 * caller's flow_progress, so lines must be fed in the order they were printed.
 */
#include "flow_progress.h"

#include <charconv>

namespace {

// This tag and the error tag must stay equally long (9 characters), since flow_progress_read
// strips either one by the size of this one.
constexpr std::string_view kMessageTag = "MSG[BURN]";
constexpr std::string_view kErrorTag = "ERR[BURN]";
constexpr std::string_view kFailedAt = "burn failed at step: ";
constexpr std::string_view kDone = ": done in ";
constexpr std::string_view kFailedAfter = " failed after ";
constexpr std::string_view kCommand = ": '";  // command lines are quoted word by word
constexpr std::string_view kSummary = "Burn done: ";
// Lines of the failed step's output, as the flow quotes them.
constexpr std::string_view kOutputLine = "  | ";
// Longest text kept from an error line.
constexpr std::size_t kReasonRoom = 200;

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// "[I/N] " at the front: its numbers, and the text after it.
bool read_label(std::string_view text, int& index, int& total, std::string_view& rest) {
    if (!starts_with(text, "[")) return false;
    const char* first = text.data() + 1;
    const char* last = text.data() + text.size();
    auto [slash, e1] = std::from_chars(first, last, index);
    // Parsing may stop at the end of the text, so slash is compared with last before it is read;
    // the check after the second number likewise makes sure two characters are left.
    if (e1 != std::errc() || slash == last || *slash != '/') return false;
    auto [close, e2] = std::from_chars(slash + 1, last, total);
    if (e2 != std::errc() || last - close < 2 || close[0] != ']' || close[1] != ' ') return false;
    // from_chars accepts a minus sign, so "[-1/4] " gets this far and is refused here, as is
    // "[5/4] ".
    if (index < 1 || total < index) return false;
    rest = text.substr(static_cast<std::size_t>(close + 2 - text.data()));
    return true;
}

std::string_view cut(std::string_view text) { return text.substr(0, kReasonRoom); }

}  // namespace

bool flow_error_line(std::string_view line) {
    for (std::string_view mark : {"ERR", "Err:", "Fail"}) {
        if (line.find(mark) != std::string_view::npos) return true;
    }
    return false;
}

std::string flow_stage_of(std::string_view step) {
    if (step == "identify" || step == "password" || step == "confirm password" || step == "write BL2" ||
        step == "run BL2") {
        return "ROM";
    }
    if (step == "wait for BL2" || step == "bl2_boot") return "BL2";
    // Any other name lands here, including unknown ones and "reset", whose stage
    // flow_progress_read replaces with "done" once that step has ended.
    return "TPL";
}

bool flow_progress_read(flow_progress& progress, std::string_view line) {
    if (starts_with(line, kSummary)) {
        progress.burn_done = true;
        return true;
    }
    const bool error = starts_with(line, kErrorTag);
    if (!error && !starts_with(line, kMessageTag)) {
        // Errors of the host itself (a damaged image, a missing key).
        if (starts_with(line, "ERR[") && progress.reason.empty()) progress.reason = cut(line);
        return false;
    }
    const std::string_view body = line.substr(kMessageTag.size());
    int index = 0;
    int total = 0;
    std::string_view rest;
    if (!read_label(body, index, total, rest)) {
        if (error && starts_with(body, kOutputLine)) {
            const std::string_view output = body.substr(kOutputLine.size());
            // Output lines count only after a failed step has been named, and the first error
            // among them is kept.
            if (progress.failed_step.empty() || !progress.output_error.empty() || !flow_error_line(output)) {
                return false;
            }
            progress.output_error = cut(output);
            return true;
        }
        if (error && starts_with(body, kFailedAt)) {
            progress.failed_step = body.substr(kFailedAt.size());
            return true;
        }
        if (error && progress.reason.empty()) progress.reason = cut(body);
        return false;
    }
    // For "partition boot failed after 0.100 s: WHY" end is 14, which leaves the step "partition
    // boot"; the search for ": " then starts at 28, behind the marker, and the reason becomes
    // "WHY".
    std::size_t end = rest.find(kFailedAfter);
    const bool failed = error && end != std::string_view::npos;
    bool done = false;
    if (!failed) {
        end = rest.find(kDone);
        done = end != std::string_view::npos;
        if (!done) end = rest.find(kCommand);
        if (end == std::string_view::npos) return false;
    }
    const std::string_view step = rest.substr(0, end);
    // Must be worked out before the fields below are overwritten. A new total alone does not count
    // as a change.
    const bool changed = step != progress.step || index != progress.index || done != progress.step_done;
    progress.step = step;
    // A reset board has left the bootloader: its burn is over.
    progress.stage = step == "reset" && done ? "done" : flow_stage_of(step);
    progress.index = index;
    progress.total = total;
    progress.step_done = done;
    if (failed) {
        progress.failed_step = step;
        const std::size_t colon = rest.find(": ", end + kFailedAfter.size());
        // Replaces a reason taken from an earlier error line; without a ": " that earlier one
        // stays.
        if (colon != std::string_view::npos) progress.reason = cut(rest.substr(colon + 2));
        return true;
    }
    return changed;
}
