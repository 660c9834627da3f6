#include "driver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <vector>

#include "board_list.h"
#include "board_table.h"
#include "burn_keeper.h"
#include "burn_process.h"
#include "burn_recorder.h"
#include "burn_report.h"
#include "port_events.h"
#include "records_command.h"
#include "station_page.h"
#include "station_summary.h"
#include "usb_port.h"

namespace {

// How often the ports are looked at (sysfs cannot be watched for changes).
constexpr double kScanSeconds = 0.2;
// A station sees boards come and go by events; it also looks at every port
// this often, in case an event was lost.
constexpr double kStationRescanSeconds = 2;
// Most output kept from one chip id reading: update chipid prints a few lines.
constexpr std::size_t kProbeOutputRoom = 65536;
// A chip id read that failed on the link is asked again, up to this many
// reads in all: one I/O error is not a board that cannot tell its id (the
// board just burned, back from its reset, would be burned again).
constexpr int kProbeReads = 3;
// How long a stopped burn may take to end before it is killed.
constexpr double kStopGraceSeconds = 5;
// Terminal redraws at most this often.
constexpr double kRedrawSeconds = 0.1;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// NO_COLOR set to anything but the empty text turns colour off.
bool colour_wanted() {
    const char* no_colour = std::getenv("NO_COLOR");
    return no_colour == nullptr || *no_colour == '\0';
}

// A burn's log name in a station: UTC time to the millisecond, then the port.
std::string log_stamp() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm parts{};
    ::gmtime_r(&t, &parts);
    char text[48];
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(ms % 1000));
    return text;
}

std::string clock_text() {
    const std::time_t t = std::time(nullptr);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", std::localtime(&t));
    return text;
}

void write_all(int fd, const std::string& text) {
    for (std::size_t done = 0; fd >= 0 && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

class driver {
public:
    driver(const burn_all_options& options, const std::string& program)
        : options_(options),
          program_(program),
          root_(usb_sysfs_root()),
          terminal_(::isatty(STDOUT_FILENO) == 1),
          colour_(terminal_ && colour_wanted()),
          station_(options.station) {}

    int run();

private:
    void add_board(const std::string& port);
    void scan();
    void end_discovery();
    void start(board& b);
    void fail(board& b, const std::string& why);
    void read_output(board& b);
    void take_lines(board& b, bool all);
    void reap();
    void finish(board& b, int status, const rusage& usage);
    void stop_all(const std::string& why, int sig);
    void check_timeouts();
    bool any_running() const;
    double poll_timeout() const;
    void changed(const board& b);
    void draw(bool force);
    std::string waiting_line() const;

    // Station.
    void look(const std::string& port, bool left);
    void look_all();
    void act(board& b, port_action action);
    void sync_state(board& b);
    void start_probe(board& b);
    void read_probe(board& b);
    void probe_ended(board& b);
    bool may_start() const;
    bool station_done() const;
    bool open_burn_log(board& b);
    void name_burn_log(board& b);

    const burn_all_options& options_;
    const std::string program_;
    const std::string root_;
    const bool terminal_;
    const bool colour_;
    std::vector<board> boards_;
    bool discovering_ = true;
    double last_new_ = 0;
    double next_scan_ = 0;
    std::string missing_;
    int stop_signal_ = 0;
    sigset_t original_mask_{};
    double last_draw_ = 0;
    bool dirty_ = false;
    int drawn_lines_ = 0;
    burn_recorder recorder_;
    station_page page_;
    std::string drawn_waiting_;
    const bool station_;
    burn_keeper keeper_;
    std::unique_ptr<port_events> events_;
    std::string update_;  // reads an arrival's chip id (empty: none found)
    int burns_started_ = 0;
    bool bad_port_ = false;  // a --port that is malformed or given twice
};

void driver::add_board(const std::string& port) {
    board b;
    b.port = port;
    boards_.push_back(std::move(b));
    board& added = boards_.back();
    if (!usb_port_valid(port)) {
        bad_port_ = true;
        fail(added, "malformed port '" + port + "': want BUS-PORT[.PORT]... as under /sys/bus/usb/devices, e.g. 1-2.3");
        return;
    }
    for (const board& other : boards_) {
        if (&other != &added && other.port == port) {
            bad_port_ = true;
            fail(added, "port " + port + " is asked for twice: one burn per port at a time");
            return;
        }
    }
    changed(added);
}

void driver::fail(board& b, const std::string& why) {
    b.state = board_state::failed;
    if (b.error.empty()) b.error = why;
    if (station_ && b.station.phase == port_phase::burning) {
        // Not started: counted and held as a failed burn, not recorded (no
        // burn ran), so the port does not try again and again.
        ++b.burns_failed;
        b.last_failure = "at step start: " + b.error;
        port_burn_ended(b.station, false, {});
    }
    changed(b);
}

void driver::scan() {
    if (options_.ports.empty()) {
        for (const std::string& port : usb_boot_ports(root_)) {
            if (options_.boards > 0 && static_cast<int>(boards_.size()) >= options_.boards) break;
            const bool known = std::any_of(boards_.begin(), boards_.end(), [&](const board& b) { return b.port == port; });
            if (known) continue;
            add_board(port);
            last_new_ = now();
            start(boards_.back());
        }
    } else {
        for (board& b : boards_) {
            if (b.state == board_state::waiting && usb_port_has_boot_device(root_, b.port)) {
                last_new_ = now();
                start(b);
            }
        }
    }
    const bool waiting = std::any_of(boards_.begin(), boards_.end(),
                                     [](const board& b) { return b.state == board_state::waiting; });
    const bool complete = options_.ports.empty()
                              ? options_.boards > 0 && static_cast<int>(boards_.size()) >= options_.boards
                              : !waiting;
    if (complete || now() >= last_new_ + options_.wait_seconds) end_discovery();
}

void driver::end_discovery() {
    if (!discovering_) return;
    discovering_ = false;
    const std::string within = "within " + std::to_string(static_cast<long>(std::ceil(options_.wait_seconds))) + " s";
    for (board& b : boards_) {
        if (b.state != board_state::waiting) continue;
        fail(b, stop_signal_ != 0 ? "not burned: stopped before its board appeared"
                                  : "no boot-mode device appeared on this port " + within);
    }
    if (stop_signal_ != 0) return;
    if (options_.ports.empty() && options_.boards > 0 && static_cast<int>(boards_.size()) < options_.boards) {
        missing_ = "only " + std::to_string(boards_.size()) + " of " + std::to_string(options_.boards) +
                   " board(s) appeared " + within;
    } else if (options_.ports.empty() && boards_.empty()) {
        missing_ = "no board appeared " + within;
    }
}

void driver::start(board& b) {
    // What an earlier burn of this port left is not this burn's.
    b.progress = flow_progress{};
    b.error.clear();
    b.pending.clear();
    b.report_pending.clear();
    b.exit_status = -1;
    b.kill_at = 0;
    b.peak_rss_kib = 0;
    b.started = b.ended = 0;
    b.pid = -1;
    ++burns_started_;
    std::string error;
    // Held already when the burn follows the reading of its chip id.
    if (b.lock.fd() < 0 && !b.lock.acquire(root_, b.port, error)) {
        fail(b, error);
        return;
    }
    if (!open_burn_log(b)) {
        fail(b, "cannot open the log " + b.log_path + ": " + std::strerror(errno));
        b.lock.release();
        return;
    }
    write_all(b.log, "=== burn-all: port " + b.port + ", " + program_ + " started " + clock_text() + " ===\n");
    burn_spawn_request request{program_, options_.flow_arguments, b.port, b.lock.fd(), original_mask_};
    burn_spawned spawned;
    if (!burn_spawn(request, spawned, error)) {
        ::close(b.log);
        b.log = -1;
        fail(b, error);
        b.lock.release();
        return;
    }
    b.pid = spawned.pid;
    keeper_.add(b.pid);
    b.output = spawned.output;
    b.report = spawned.report;
    b.started = now();
    b.state = board_state::running;
    recorder_.started(b, program_);
    changed(b);
}

void driver::read_output(board& b) {
    char buffer[4096];
    while (b.output >= 0) {
        const ssize_t n = ::read(b.output, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) {
            ::close(b.output);
            b.output = -1;
            break;
        }
        write_all(b.log, std::string(buffer, static_cast<std::size_t>(n)));
        b.pending.append(buffer, static_cast<std::size_t>(n));
        take_lines(b, false);
    }
}

// Lines end in a line feed; progress lines of update in a carriage return.
void driver::take_lines(board& b, bool all) {
    std::size_t start = 0;
    while (true) {
        const std::size_t end = b.pending.find_first_of("\r\n", start);
        if (end == std::string::npos) break;
        if (flow_progress_read(b.progress, std::string_view(b.pending).substr(start, end - start))) changed(b);
        start = end + 1;
    }
    b.pending.erase(0, start);
    if (all && !b.pending.empty()) {
        if (flow_progress_read(b.progress, b.pending)) changed(b);
        b.pending.clear();
    }
    // A line without an end that keeps growing is not a flow line.
    if (b.pending.size() > 65536) b.pending.clear();
}

// Each ended burn is seen before it is reaped, so its process group is
// stopped while the number still belongs to it: an update the burn left
// running must not go on talking to the board.
void driver::reap() {
    while (true) {
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
        const pid_t pid = info.si_pid;
        if (pid != keeper_.pid()) ::kill(-pid, SIGKILL);
        int status = 0;
        rusage usage{};
        if (::wait4(pid, &status, 0, &usage) != pid) return;
        keeper_.remove(pid);
        for (board& b : boards_) {
            if (b.pid == pid && b.state == board_state::running) finish(b, status, usage);
            if (b.probe_pid == pid) probe_ended(b);
        }
    }
}

void driver::finish(board& b, int status, const rusage& usage) {
    // What is still in the pipe; a process the burn left behind may keep it
    // open, so only what is there now.
    read_output(b);
    take_lines(b, true);
    if (b.output >= 0) ::close(b.output);
    b.output = -1;
    burn_report_read(b.report, b.report_pending, b.record, b.progress, now());
    if (b.report >= 0) ::close(b.report);
    b.report = -1;
    b.ended = now();
    b.peak_rss_kib = usage.ru_maxrss;
    b.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    b.kill_at = 0;
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && b.error.empty();
    b.state = ok ? board_state::ok : board_state::failed;
    if (!ok && b.error.empty() && b.progress.reason.empty()) {
        b.error = WIFEXITED(status) ? "pkgburner exit status " + std::to_string(b.exit_status)
                                    : "pkgburner ended by signal " + std::to_string(WTERMSIG(status));
    }
    write_all(b.log, "=== burn-all: port " + b.port + ": " + (ok ? "ok" : "FAILED") + ", exit status " +
                         std::to_string(b.exit_status) + ", " + clock_text() + " ===\n");
    ::close(b.log);
    b.log = -1;
    b.lock.release();
    if (station_) name_burn_log(b);
    recorder_.ended(b, stop_signal_ != 0);
    if (station_) {
        if (ok) {
            ++b.burns_ok;
        } else if (stop_signal_ != 0) {
            ++b.burns_interrupted;
        } else {
            ++b.burns_failed;
            b.last_failure = "at step " + board_failed_step(b) + ": " + board_failure_reason(b);
        }
        port_burn_ended(b.station, ok, b.record.chip_id);
        changed(b);
        // The board may have left while it burned.
        look(b.port, false);
        return;
    }
    changed(b);
}

void driver::stop_all(const std::string& why, int sig) {
    for (board& b : boards_) {
        if (b.state != board_state::running) continue;
        if (b.error.empty()) b.error = why;
        ::kill(-b.pid, sig);
        if (sig != SIGKILL && b.kill_at == 0) b.kill_at = now() + kStopGraceSeconds;
    }
}

void driver::check_timeouts() {
    const double t = now();
    for (board& b : boards_) {
        if (b.state != board_state::running) continue;
        if (options_.timeout_seconds > 0 && b.kill_at == 0 && t >= b.started + options_.timeout_seconds) {
            char why[96];
            std::snprintf(why, sizeof why, "stopped: the burn took longer than %g s", options_.timeout_seconds);
            b.error = why;
            ::kill(-b.pid, SIGTERM);
            b.kill_at = t + kStopGraceSeconds;
        } else if (b.kill_at > 0 && t >= b.kill_at) {
            ::kill(-b.pid, SIGKILL);
        }
    }
}

bool driver::any_running() const {
    return std::any_of(boards_.begin(), boards_.end(), [](const board& b) { return b.state == board_state::running; });
}

double driver::poll_timeout() const {
    const double t = now();
    double next = t + 1;
    if (discovering_ || station_) next = std::min(next, next_scan_);
    for (const board& b : boards_) {
        if (b.state != board_state::running) continue;
        if (b.kill_at > 0) next = std::min(next, b.kill_at);
        if (options_.timeout_seconds > 0 && b.kill_at == 0) next = std::min(next, b.started + options_.timeout_seconds);
    }
    if (dirty_) next = std::min(next, last_draw_ + kRedrawSeconds);
    return std::max(0.0, next - t);
}

void driver::changed(const board& b) {
    page_.publish(boards_, recorder_.package());
    if (terminal_) {
        dirty_ = true;
    } else {
        write_all(STDOUT_FILENO, board_table_row(b, false, station_));
    }
}

// On a terminal the table is drawn again in place: up over the last drawing,
// each row cleared and written.
void driver::draw(bool force) {
    if (!terminal_ || !dirty_ || (!force && now() < last_draw_ + kRedrawSeconds)) return;
    std::string text;
    if (drawn_lines_ > 0) text += "\033[" + std::to_string(drawn_lines_) + "F";
    text += "\033[K" + board_table_header(station_);
    for (const board& b : boards_) text += "\033[K" + board_table_row(b, colour_, station_);
    const bool line = discovering_ || station_;
    drawn_waiting_ = line ? waiting_line() : "";
    if (line) text += "\033[K" + drawn_waiting_ + "\n";
    text += "\033[J";
    drawn_lines_ = 1 + static_cast<int>(boards_.size()) + (line ? 1 : 0);
    write_all(STDOUT_FILENO, text);
    dirty_ = false;
    last_draw_ = now();
}

// A station's burn log: DIR/TIME_PORT.log while it burns; the chip id joins
// the name at the end (name_burn_log), when the flow has reported it.
bool driver::open_burn_log(board& b) {
    if (!station_) {
        b.log_path = options_.logs + "/" + b.port + ".log";
        b.log = ::open(b.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
        return b.log >= 0;
    }
    const std::string stem = options_.logs + "/" + log_stamp() + "_" + b.port;
    for (int attempt = 1; attempt <= 100; ++attempt) {
        b.log_path = stem + (attempt == 1 ? "" : "-" + std::to_string(attempt)) + ".log";
        b.log = ::open(b.log_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (b.log >= 0 || errno != EEXIST) break;
    }
    return b.log >= 0;
}

void driver::name_burn_log(board& b) {
    if (b.record.chip_id.empty() || b.log_path.size() < 4) return;
    const std::string named = b.log_path.substr(0, b.log_path.size() - 4) + "_" + b.record.chip_id + ".log";
    // Never over another file: the log keeps its first name then.
    if (::renameat2(AT_FDCWD, b.log_path.c_str(), AT_FDCWD, named.c_str(), RENAME_NOREPLACE) != 0) return;
    b.log_path = named;
    std::error_code ignored;
    b.record.log_file = std::filesystem::absolute(named, ignored).string();
}

bool driver::may_start() const {
    return stop_signal_ == 0 && (options_.boards == 0 || burns_started_ < options_.boards);
}

bool driver::station_done() const {
    if (may_start()) return false;
    return std::none_of(boards_.begin(), boards_.end(), [](const board& b) {
        return b.state == board_state::running || b.probe_pid > 0;
    });
}

// The table shows the port's phase: a board being asked for its chip id is
// still waiting for its burn, unless it is the board found at its burn's
// end, which shows how that burn ended.
void driver::sync_state(board& b) {
    board_state state = b.state;
    switch (b.station.phase) {
    case port_phase::probing:
        state = b.station.held_phase == port_phase::ok       ? board_state::ok
                : b.station.held_phase == port_phase::failed ? board_state::failed
                                                             : board_state::waiting;
        break;
    case port_phase::waiting: state = board_state::waiting; break;
    case port_phase::burning: state = board_state::running; break;
    case port_phase::ok: state = board_state::ok; break;
    case port_phase::failed: state = board_state::failed; break;
    }
    if (state == b.state) return;
    b.state = state;
    if (state == board_state::waiting) {
        b.progress = flow_progress{};
        b.error.clear();
    }
    changed(b);
}

void driver::act(board& b, port_action action) {
    switch (action) {
    case port_action::none: sync_state(b); break;
    case port_action::burn: start(b); break;
    case port_action::probe:
        b.probe_reads = 0;
        start_probe(b);
        break;
    }
}

// `port` may hold something new; `left`: an event said its entry went.
void driver::look(const std::string& port, bool left) {
    auto found = std::find_if(boards_.begin(), boards_.end(), [&](const board& b) { return b.port == port; });
    const bool present = usb_port_has_boot_device(root_, port);
    if (found == boards_.end()) {
        // Without --port every port that shows a board joins the table.
        if (!options_.ports.empty() || !present || !may_start()) return;
        add_board(port);
        found = boards_.end() - 1;
    }
    board& b = *found;
    if (!usb_port_valid(b.port)) return;  // a bad --port: failed once, never burned
    act(b, port_looked_at(b.station, present, left, may_start()));
}

void driver::look_all() {
    // By index: a look may add a row.
    for (std::size_t i = 0; i < boards_.size(); ++i) look(std::string(boards_[i].port), false);
    if (options_.ports.empty()) {
        for (const std::string& port : usb_boot_ports(root_)) look(port, false);
    }
}

void driver::start_probe(board& b) {
    std::string error;
    sync_state(b);
    ++b.probe_reads;
    // Held already when the read is asked again.
    if (update_.empty() || (b.lock.fd() < 0 && !b.lock.acquire(root_, b.port, error))) {
        act(b, port_probed(b.station, {}, may_start()));
        return;
    }
    burn_spawn_request request{update_, {"chipid"}, b.port, b.lock.fd(), original_mask_};
    burn_spawned spawned;
    if (!burn_spawn(request, spawned, error)) {
        b.lock.release();
        act(b, port_probed(b.station, {}, may_start()));
        return;
    }
    ::close(spawned.report);
    keeper_.add(spawned.pid);
    b.probe_pid = spawned.pid;
    b.probe_output = spawned.output;
    b.probe_text.clear();
}

void driver::read_probe(board& b) {
    char buffer[4096];
    while (b.probe_output >= 0) {
        const ssize_t n = ::read(b.probe_output, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) {
            ::close(b.probe_output);
            b.probe_output = -1;
            break;
        }
        if (b.probe_text.size() < kProbeOutputRoom) b.probe_text.append(buffer, static_cast<std::size_t>(n));
    }
}

void driver::probe_ended(board& b) {
    read_probe(b);
    if (b.probe_output >= 0) ::close(b.probe_output);
    b.probe_output = -1;
    b.probe_pid = -1;
    const std::string chip = record_chip_id_normalize(board_list_chip_id(b.probe_text));
    const bool cannot_tell = board_list_chip_id_unsupported(b.probe_text);
    b.probe_text.clear();
    b.probe_text.shrink_to_fit();
    // No answer from a board that is no longer a boot-mode device: it left
    // (or reset into its firmware) while it was asked, before any event said
    // so. It is not a new board that cannot tell its id.
    if (chip.empty() && !usb_port_has_boot_device(root_, b.port)) b.station.left_while_probing = true;
    if (chip.empty() && !cannot_tell && !b.station.left_while_probing && b.probe_reads < kProbeReads &&
        may_start()) {
        start_probe(b);  // the port's lock stays held
        return;
    }
    const port_action next = port_probed(b.station, chip, may_start());
    // A new board keeps the port's lock into its burn: the port is never
    // free between the two.
    if (next != port_action::burn) b.lock.release();
    act(b, next);
    // The board left while it was asked: whatever is there now is asked again.
    if (b.station.phase == port_phase::waiting) look(std::string(b.port), false);
}

// What the looking waits for, and how long it still looks.
std::string driver::waiting_line() const {
    if (station_) {
        int ok = 0, failed = 0;
        for (const board& b : boards_) {
            ok += b.burns_ok;
            failed += b.burns_failed;
        }
        return "station: " + std::to_string(ok) + " ok, " + std::to_string(failed) + " failed this shift; " +
               (stop_signal_ != 0 ? "stopping" : "burning every board that appears (Ctrl-C ends the shift)");
    }
    std::string what;
    if (options_.ports.empty()) {
        what = "waiting for boards in USB boot mode (5a3c:c003) on any port";
        if (options_.boards > 0) {
            what += ", " + std::to_string(boards_.size()) + " of " + std::to_string(options_.boards) + " found";
        }
    } else {
        std::string ports;
        for (const board& b : boards_) {
            if (b.state == board_state::waiting) ports += (ports.empty() ? "" : " ") + b.port;
        }
        if (ports.size() > 60) ports = ports.substr(0, 57) + "...";
        what = "waiting for boards in USB boot mode on port(s) " + ports;
    }
    const double left = std::max(0.0, last_new_ + options_.wait_seconds - now());
    return what + ": " + std::to_string(static_cast<long>(std::ceil(left))) + " s left";
}

int driver::run() {
    // First, while this process holds nothing else: every burn is ended
    // even if burn-all is killed.
    keeper_.start();
    std::error_code error;
    std::filesystem::create_directories(options_.logs, error);
    if (error || !std::filesystem::is_directory(options_.logs)) {
        std::fprintf(stderr, "burn-all: cannot make the log folder %s: %s\n", options_.logs.c_str(),
                     error ? error.message().c_str() : "not a folder");
        return 2;
    }
    // Records before any burn: a store that cannot be used stops here.
    const std::string records = options_.records.empty() ? options_.logs + "/" + kRecordsFileName : options_.records;
    const std::string station =
        options_.station_name.empty() ? burn_recorder_default_station() : options_.station_name;
    std::string why;
    if (!recorder_.open(records, station, why)) {
        std::fprintf(stderr, "burn-all: %s\nNo board was burned. Give --records a file or URL that can be written.\n",
                     why.c_str());
        return 2;
    }
    // Signals arrive as readable data on one descriptor beside the pipes.
    sigset_t handled;
    sigemptyset(&handled);
    for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&handled, sig);
    ::sigprocmask(SIG_BLOCK, &handled, &original_mask_);
    const int signals = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0) {
        std::fprintf(stderr, "burn-all: cannot watch signals: %s\n", std::strerror(errno));
        return 2;
    }
    // A closed output must not end the driver while burns run.
    ::signal(SIGPIPE, SIG_IGN);
    // The page's threads start with the signals blocked, so they reach the signalfd.
    if (!page_.start(options_, station, records, why)) {
        std::fprintf(stderr, "burn-all: %s\nNo board was burned.\n", why.c_str());
        return 2;
    }
    if (station_) {
        discovering_ = false;
        update_ = burn_find_update(program_);
        std::string source_error;
        events_ = port_events_open(root_, source_error);
        if (!events_) {
            std::fprintf(stderr, "burn-all: %s: boards are seen by looking every %g s only\n", source_error.c_str(),
                         kStationRescanSeconds);
        }
    }

    if (!terminal_) write_all(STDOUT_FILENO, board_table_header(station_));
    for (const std::string& port : options_.ports) add_board(port);
    last_new_ = now();
    dirty_ = terminal_;
    page_.publish(boards_, recorder_.package());
    while (true) {
        if (station_ && now() >= next_scan_) {
            if (events_) events_->refresh();
            look_all();
            next_scan_ = now() + kStationRescanSeconds;
        } else if (discovering_ && now() >= next_scan_) {
            scan();
            next_scan_ = now() + kScanSeconds;
        }
        // The seconds left count down on the screen.
        if (terminal_ && (discovering_ || station_) && waiting_line() != drawn_waiting_) dirty_ = true;
        check_timeouts();
        draw(false);
        if (station_ ? station_done() : !discovering_ && !any_running()) break;

        std::vector<pollfd> fds = {{signals, POLLIN, 0}, {events_ ? events_->fd() : -1, POLLIN, 0}};
        std::vector<board*> owners = {nullptr, nullptr};
        for (board& b : boards_) {
            if (b.probe_output >= 0) {
                fds.push_back({b.probe_output, POLLIN, 0});
                owners.push_back(&b);
            }
            if (b.output >= 0) {
                fds.push_back({b.output, POLLIN, 0});
                owners.push_back(&b);
            }
            if (b.report >= 0) {
                fds.push_back({b.report, POLLIN, 0});
                owners.push_back(&b);
            }
        }
        const int wait_ms = static_cast<int>(std::ceil(poll_timeout() * 1000));
        if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) break;
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            board& owner = *owners[i];
            if (fds[i].fd == owner.report) {
                if (burn_report_read(owner.report, owner.report_pending, owner.record, owner.progress, now())) {
                    changed(owner);
                }
            } else if (fds[i].fd == owner.probe_output) {
                read_probe(owner);
            } else {
                read_output(owner);
            }
        }
        // After the pipes: a look may add a row (and move the rows).
        if (fds[1].revents != 0) {
            std::vector<port_event> events;
            bool everything = false;
            events_->read(events, everything);
            for (const port_event& event : events) look(event.port, event.left);
            if (everything) look_all();
        }
        if (fds[0].revents != 0) {
            signalfd_siginfo info{};
            while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                const int sig = static_cast<int>(info.ssi_signo);
                if (sig == SIGCHLD) continue;
                // A second signal does not wait for the burns any longer.
                const bool again = stop_signal_ != 0;
                stop_signal_ = sig;
                if (!station_) end_discovery();
                stop_all(std::string("stopped by signal ") + ::strsignal(sig), again ? SIGKILL : SIGTERM);
                for (const board& b : boards_) {
                    if (b.probe_pid > 0) ::kill(-b.probe_pid, SIGKILL);
                }
                if (station_) dirty_ = terminal_;
            }
            reap();
        }
        reap();
    }
    reap();
    draw(true);
    ::close(signals);
    const std::string summary = station_ ? station_summary(boards_) : board_summary(boards_, missing_);
    write_all(STDOUT_FILENO, (terminal_ ? "\n" : "") + summary);
    std::string report;
    const bool recorded = recorder_.finish(report);
    page_.publish(boards_, recorder_.package(), true);
    page_.stop();
    write_all(STDERR_FILENO, report);
    if (stop_signal_ != 0) return 128 + stop_signal_;
    const bool all_ok =
        station_ ? std::all_of(boards_.begin(), boards_.end(),
                               [](const board& b) { return b.burns_failed == 0 && b.burns_interrupted == 0; }) && !bad_port_
                 : missing_.empty() && std::all_of(boards_.begin(), boards_.end(),
                                                   [](const board& b) { return b.state == board_state::ok; });
    return all_ok && recorded ? 0 : 1;
}

}  // namespace

int burn_all_run(const burn_all_options& options, const std::string& program) {
    driver d(options, program);
    return d.run();
}
