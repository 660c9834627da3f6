// Timestamps what a station's latency is made of, for station_bench: the
// moments a port's sysfs entry shows a new device (its `devnum` file is
// written: the board arrived or re-enumerated) and the moments the virtual
// chip writes a request into its transcript (it writes each entry before it
// answers). One line per event, CLOCK_MONOTONIC seconds first:
//   12.345678 devnum 5
//   12.356789 request control
//
//   port_events SYSFS_ROOT PORT TRANSCRIPT STOP_FILE
//
// Runs until STOP_FILE exists. inotify: it works on the virtual chip's
// folders (not on a real sysfs).
#include <sys/inotify.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// How often the stop file is looked for when nothing happens.
constexpr int kStopCheckMs = 50;

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string read_text(const std::string& path) {
    std::ifstream file(path);
    std::string text;
    std::getline(file, text);
    return text;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: port_events SYSFS_ROOT PORT TRANSCRIPT STOP_FILE\n");
        return 2;
    }
    const std::string devices = std::string(argv[1]) + "/bus/usb/devices";
    const std::string port_folder = devices + "/" + argv[2];
    const std::string devnum_file = port_folder + "/devnum";
    const std::string transcript = argv[3];
    const std::string stop = argv[4];
    const int events = ::inotify_init1(IN_CLOEXEC);
    if (events < 0 || ::inotify_add_watch(events, devices.c_str(), IN_CREATE | IN_MOVED_TO) < 0 ||
        ::inotify_add_watch(events, transcript.c_str(), IN_MODIFY) < 0) {
        std::perror("port_events: inotify");
        return 1;
    }
    std::ifstream entries(transcript);
    entries.seekg(0, std::ios::end);
    std::string partial;
    std::string devnum = read_text(devnum_file);
    ::setvbuf(stdout, nullptr, _IOLBF, 0);
    while (!exists(stop)) {
        // Watched anew each round: the folder goes and comes with the board.
        ::inotify_add_watch(events, port_folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
        pollfd wait{events, POLLIN, 0};
        if (::poll(&wait, 1, kStopCheckMs) <= 0) continue;
        alignas(inotify_event) char buffer[8192];
        if (::read(events, buffer, sizeof buffer) <= 0) continue;
        const double at = now();
        const std::string text = read_text(devnum_file);
        if (!text.empty() && text != devnum) std::printf("%.6f devnum %s\n", at, text.c_str());
        devnum = text;
        entries.clear();
        for (std::string line; std::getline(entries, line);) {
            if (entries.eof()) {  // a line still being written
                partial += line;
                break;
            }
            line = partial + line;
            partial.clear();
            const std::size_t op = line.find("\"op\":\"");
            if (op == std::string::npos) continue;
            const std::size_t end = line.find('"', op + 6);
            std::printf("%.6f request %s\n", at, line.substr(op + 6, end - op - 6).c_str());
        }
        entries.clear();
    }
    return 0;
}
