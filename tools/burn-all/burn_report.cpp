#include "burn_report.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

const char kReportVariable[] = "BURN_ALL_REPORT_FD";

namespace {

// Longest line kept (a line without an end that grows past it is dropped),
// and most partitions a record takes from one burn.
constexpr std::size_t kLineRoom = 4096;
constexpr std::size_t kMostPartitions = 256;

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
    return !copy.empty() && *end == '\0' && value >= 0 && value < 1e18;
}

}  // namespace

bool burn_report_line(burn_record& record, std::string_view line) {
    const std::vector<std::string_view> f = fields(line);
    if (f[0] == "flow" && f.size() == 3 && !f[1].empty()) {
        record.flow_name = f[1];
        record.flow_version = f[2];
        return true;
    }
    if (f[0] == "chip_id" && f.size() == 2) {
        const std::string hex = record_chip_id_normalize(std::string(f[1]));
        if (hex.empty()) return false;
        record.chip_id = hex;
        return true;
    }
    if (f[0] == "partition" && f.size() == 6 && !f[1].empty()) {
        double bytes = 0, seconds = 0;
        if (!read_number(f[2], bytes) || !read_number(f[5], seconds)) return false;
        if (f[4] != "yes" && f[4] != "no" && f[4] != "not asked") return false;
        partition_record partition{std::string(f[1]), static_cast<uint64_t>(bytes), std::string(f[3]), std::string(f[4]), seconds};
        for (partition_record& known : record.partitions) {
            if (known.name == partition.name) {
                known = partition;
                return true;
            }
        }
        if (record.partitions.size() >= kMostPartitions) return false;
        record.partitions.push_back(partition);
        return true;
    }
    return false;
}

void burn_report_read(int& fd, std::string& pending, burn_record& record) {
    char buffer[4096];
    while (fd >= 0) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) {
            ::close(fd);
            fd = -1;
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            burn_report_line(record, std::string_view(pending).substr(start, end - start));
        }
        pending.erase(0, start);
        if (pending.size() > kLineRoom) pending.clear();
    }
}
