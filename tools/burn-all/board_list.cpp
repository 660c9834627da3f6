/*
 * Lists the boards in USB boot mode by running the update program once or twice per port and
 * picking the stage and chip id out of its text. Ports come from the options or, if none are
 * given, from sysfs. The parsers take plain text and return an empty string when the expected line
 * is absent, which the list prints as "?" or "-". A run that could not start gives empty output
 * and so ends up the same way.
 */
#include "board_list.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <regex>
#include <vector>

#include "burn_process.h"
#include "usb_port.h"

namespace {

// Most output kept from one update run: identify and chipid print a few lines.
constexpr std::size_t kOutputRoom = 65536;

// Runs update restricted to `port`; its joined output, empty when it could
// not be started.
std::string run_update(const std::string& program, const std::vector<std::string>& arguments, const std::string& port) {
    // With a null new set this changes nothing and only reads the current mask, which the spawn
    // request needs.
    sigset_t mask;
    ::sigprocmask(SIG_BLOCK, nullptr, &mask);
    burn_spawn_request request{program, arguments, port, -1, mask};
    burn_spawned spawned;
    std::string error;
    if (!burn_spawn(request, spawned, error)) return {};
    std::string output;
    char buffer[4096];
    while (true) {
        pollfd fd{spawned.output, POLLIN, 0};
        if (::poll(&fd, 1, -1) < 0 && errno != EINTR) break;
        const ssize_t n = ::read(spawned.output, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        // Reading goes on after the limit and the rest is dropped; otherwise a talkative child
        // would block on a full pipe and never exit.
        if (output.size() < kOutputRoom) output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(spawned.output);
    // Reaps the child so that no zombie stays behind. Its exit status is ignored: callers judge by
    // the output alone.
    while (::waitpid(spawned.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return output;
}

// A decimal number from a sysfs file of the port, "-" when unreadable.
std::string port_number(const std::string& root, const std::string& port, const char* name) {
    std::ifstream file(root + "/bus/usb/devices/" + port + "/" + name);
    int value = -1;
    // The range keeps the text within its 8 bytes; 7 becomes "007".
    if (!(file >> value) || value < 0 || value > 9999) return "-";
    char text[8];
    std::snprintf(text, sizeof text, "%03d", value);
    return text;
}

constexpr char kRow[] = "%-12s %-5s %-4s %-6s %s\n";

}  // namespace

std::string board_list_stage(std::string_view identify_output) {
    // Only the fourth number is captured: "2-3-0-8" gives 8.
    static const std::regex line("This firmware version is -?[0-9]+-(?:-?[0-9]+)-(?:-?[0-9]+)-(-?[0-9]+)");
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_search(identify_output.begin(), identify_output.end(), match, line)) return {};
    const int stage = std::stoi(match[1].str());
    // Any number other than 0 and 8 counts as TPL.
    return stage == 0 ? "ROM" : stage == 8 ? "BL2" : "TPL";
}

std::string board_list_chip_id(std::string_view chipid_output) {
    // The line end is part of the match, so an id that was cut short or runs on past 24 digits is
    // not accepted.
    static const std::regex line("ChipID is:(0x[0-9a-f]{24})\n");
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_search(chipid_output.begin(), chipid_output.end(), match, line)) return {};
    return match[1].str();
}

bool board_list_chip_id_unsupported(std::string_view chipid_output) {
    return chipid_output.find("cannot support chipid") != std::string_view::npos;
}

int burn_all_list(const burn_all_options& options, const std::string& update_program) {
    const std::string root = usb_sysfs_root();
    std::vector<std::string> ports;
    if (options.ports.empty()) {
        ports = usb_boot_ports(root);
    } else {
        for (const std::string& port : options.ports) {
            // A requested port without a boot device is left out silently; the message below
            // appears only when no port remains.
            if (usb_port_has_boot_device(root, port)) ports.push_back(port);
        }
    }
    if (ports.empty()) {
        std::fprintf(stderr, "burn-all: no board in USB boot mode (5a3c:c003) under %s/bus/usb/devices\n",
                     root.c_str());
        return 1;
    }
    std::printf(kRow, "PORT", "STAGE", "BUS", "DEVICE", "CHIP ID");
    for (const std::string& port : ports) {
        // Read before update runs: the numbers of the device it then talks to.
        const std::string bus = port_number(root, port, "busnum");
        const std::string device = port_number(root, port, "devnum");
        const std::string stage = board_list_stage(run_update(update_program, {"identify", "8"}, port));
        // The chip id can be read in the boot ROM only.
        std::string chip_id;
        if (stage == "ROM") chip_id = board_list_chip_id(run_update(update_program, {"chipid"}, port));
        std::printf(kRow, port.c_str(), stage.empty() ? "?" : stage.c_str(), bus.c_str(), device.c_str(),
                    chip_id.empty() ? "-" : chip_id.c_str());
    }
    // Output is buffered, so a failed write may only show at the flush.
    return std::fflush(stdout) == 0 ? 0 : 1;
}
