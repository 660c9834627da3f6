/*
 * Turns the tab-separated lines a burn writes to its report pipe into changes to that burn's
 * record and transfer progress. The reader drains the descriptor, joins the chunks in the caller's
 * pending text and hands over each line once its line feed has arrived. The line parser checks the
 * first field and the field count, then the values, before it stores anything, so a malformed line
 * leaves both targets as they were. No state lives here between calls: the caller keeps it and
 * passes it in again.
 */
#include "burn_report.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <vector>

const char kReportVariable[] = "BURN_ALL_REPORT_FD";

namespace {

// Longest line kept (a line without an end that grows past it is dropped),
// and most partitions a record takes from one burn.
constexpr std::size_t kLineRoom = 4096;
constexpr std::size_t kMostPartitions = 256;
// A partition name as the manifest allows it, with room.
constexpr std::size_t kNameRoom = 64;
// A rate over less time than this says little: shown from then on.
constexpr double kLeastRateSeconds = 0.05;

// Empty fields are kept and the result has at least one entry, so f[0] exists even for an empty
// line: "flow", tab, "x", tab gives three fields, the last empty.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0;;) {
        const std::size_t tab = line.find('\t', start);
        out.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) return out;
        start = tab + 1;
    }
}

bool read_number(std::string_view text, double& value) {
    const std::string copy(text);
    char* end = nullptr;
    value = std::strtod(copy.c_str(), &end);
    // The upper bound also refuses infinity, a NaN fails both comparisons, and what passes fits
    // the later cast to uint64_t.
    return !copy.empty() && *end == '\0' && value >= 0 && value < 1e18;
}

// Whole bytes: decimal digits only.
bool read_whole(std::string_view text, uint64_t& value) {
    // Eighteen digits stay below 10^18, so the value cannot overflow 64 bits.
    if (text.empty() || text.size() > 18) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

report_effect burn_report_line(burn_record& record, flow_progress& progress, std::string_view line, double now) {
    const std::vector<std::string_view> f = fields(line);
    if (f[0] == "progress" && f.size() == 5 && !f[1].empty() && f[1].size() <= kNameRoom &&
        (f[2] == "write" || f[2] == "read")) {
        uint64_t done = 0, total = 0;
        if (!read_whole(f[3], done) || !read_whole(f[4], total) || done > total) return report_effect::none;
        // Another transfer (or the same one begun again) starts its own rate.
        const bool same = progress.transfer == f[1] && progress.transfer_phase == f[2] &&
                          progress.transfer_total == total && done >= progress.transfer_done;
        if (!same) {
            progress.transfer = f[1];
            progress.transfer_phase = f[2];
            progress.transfer_total = total;
            progress.transfer_first = done;
            progress.transfer_started = now;
            progress.transfer_rate = 0;
        } else if (now - progress.transfer_started >= kLeastRateSeconds) {
            // An average since this transfer's first report, not since the last one: first 1000
            // bytes at 10 s, then 5000 at 12 s, gives 4000 / 2 = 2000 bytes per second.
            progress.transfer_rate = static_cast<double>(done - progress.transfer_first) / (now - progress.transfer_started);
        }
        // Set only after the comparison above, which needs the previous count to notice one that
        // went back.
        progress.transfer_done = done;
        return report_effect::progress;
    }
    if (f[0] == "flow" && f.size() == 3 && !f[1].empty()) {
        record.flow_name = f[1];
        record.flow_version = f[2];
        return report_effect::record;
    }
    if (f[0] == "chip_id" && f.size() == 2) {
        const std::string hex = record_chip_id_normalize(std::string(f[1]));
        if (hex.empty()) return report_effect::none;
        record.chip_id = hex;
        return report_effect::record;
    }
    if (f[0] == "partition" && f.size() == 6 && !f[1].empty()) {
        double bytes = 0, seconds = 0;
        if (!read_number(f[2], bytes) || !read_number(f[5], seconds)) return report_effect::none;
        if (f[4] != "yes" && f[4] != "no" && f[4] != "not asked") return report_effect::none;
        partition_record partition{std::string(f[1]), static_cast<uint64_t>(bytes), std::string(f[3]), std::string(f[4]), seconds};
        // A partition reported again replaces its entry in place, so it works even when the list
        // is full.
        for (partition_record& known : record.partitions) {
            if (known.name == partition.name) {
                known = partition;
                return report_effect::record;
            }
        }
        if (record.partitions.size() >= kMostPartitions) return report_effect::none;
        record.partitions.push_back(partition);
        return report_effect::record;
    }
    return report_effect::none;
}

bool burn_report_read(int& fd, std::string& pending, burn_record& record, flow_progress& progress, double now) {
    bool moved = false;
    char buffer[4096];
    while (fd >= 0) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Empty for now but still open; the next test would otherwise close it as an error.
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) {
            ::close(fd);
            fd = -1;
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            // The |= runs the parser for every line, even once moved is true; a || could skip the
            // rest.
            moved |= burn_report_line(record, progress, std::string_view(pending).substr(start, end - start), now) ==
                     report_effect::progress;
        }
        pending.erase(0, start);
        // Whole lines are gone by now, so only the unfinished tail is measured.
        if (pending.size() > kLineRoom) pending.clear();
    }
    return moved;
}
