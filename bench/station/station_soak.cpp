// A station's long shift, for station_soak (a script that builds the
// programs and the package first): one `burn-all --station` on four ports
// of a virtual chip daemon, BOARDS boards plugged in one after another on
// each port, each with a random fate (a clean board, a board whose media
// writes fail, one whose control or bulk requests fail once at a random
// request, one that vanishes at a random request, one pulled out at a random
// moment of its burn, one pulled out likewise with the next board plugged in
// 100 to 300 ms later, while its burn may still be ending, a burned board put back on
// its port) and random
// re-enumeration and plug timings. The driver waits on the station's own
// table rows (its standard output), never a fixed time.
//
// At the end: burn-all's RSS and open descriptors after the first board of
// each port against after the last (flat within kRssMarginKib and no
// descriptor more), every record against the chip's final state (`vchip
// dump`: an ok record means both partitions hold their images), exactly one
// record per board that was burned (none for a board put back), in the
// order the boards came, and the station's summary against the records.
//
//   station_soak --vchip BIN --burn-all BIN --app DIR --images DIR --work DIR
//                [--boards N] [--seed S]
//
// DIR/app holds pkgburner, update and the package; DIR/images boot.img and
// system.img as the package burns them. Exit 0 when every check held.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::vector<std::string> kPorts = {"1-1", "1-2", "2-1.3", "2-1.4"};
constexpr int kPartitionSize = 131072;
// RSS may grow this much over the shift: SQLite's page cache (2 MiB by
// default) fills as the records file grows.
constexpr long kRssMarginKib = 3072;
// The longest a step of the shift may take (a burn, a departure seen).
constexpr auto kHangGuard = 120s;

enum class fate { clean, put_back, write_fails, control_error, bulk_error, vanish, pulled, swapped };

const char* fate_name(fate f) {
    switch (f) {
    case fate::clean: return "clean";
    case fate::put_back: return "put back";
    case fate::write_fails: return "write fails";
    case fate::control_error: return "control error";
    case fate::bulk_error: return "bulk error";
    case fate::vanish: return "vanishes";
    case fate::pulled: return "pulled";
    case fate::swapped: return "swapped";
    }
    return "?";
}

struct board {
    int chip = 0;
    int port = 0;
    fate f = fate::clean;
    std::string chip_id;
    int burn = -1;     // its burn's place among its port's burns
    std::string seen;  // the result the station's table showed: ok, FAILED
};

struct run_result {
    int status = -1;
    std::string out;
};

// Runs argv to its end, standard output (and error) captured.
run_result run(const std::vector<std::string>& argv) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    run_result result;
    char buffer[4096];
    for (ssize_t n; spawned == 0 && (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        result.out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    if (spawned == 0 && ::waitpid(pid, &status, 0) == pid) {
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return result;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A port's last row of the station's table.
struct port_row {
    int rows = 0;
    int ok = 0;
    int failed = 0;
    std::string result;
    std::vector<std::string> ended;  // the results of its burns, in the order they ended
};

class soak {
public:
    int main(int argc, char** argv);

private:
    bool parse(int argc, char** argv);
    json profile(const board& b, std::mt19937& random) const;
    bool start_station();
    void read_station();
    void drive_port(int port, std::size_t first, std::size_t end, unsigned seed, int& burns);
    bool vchip(const std::string& command, int chip, bool must);
    template <typename Done>
    bool wait_port(int port, Done done, const std::string& what);
    void problem(const std::string& text);
    bool usage(long& rss_kib, int& fds, std::string& held) const;
    int children() const;
    bool idle();
    bool check_records();

    std::string vchip_, burn_all_, app_, images_, work_;
    int boards_count_ = 1000;
    unsigned seed_ = 0;
    std::vector<board> boards_;
    std::string state_;
    std::string records_;
    pid_t station_ = -1;
    int station_out_ = -1;
    std::thread reader_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, port_row> rows_;
    std::string output_;
    bool station_ended_ = false;
    std::vector<std::string> problems_;
};

bool soak::parse(int argc, char** argv) {
    std::map<std::string, std::string> values;
    for (int i = 1; i + 1 < argc; i += 2) values[argv[i]] = argv[i + 1];
    if (argc % 2 == 0) return false;
    vchip_ = values["--vchip"];
    burn_all_ = values["--burn-all"];
    app_ = values["--app"];
    images_ = values["--images"];
    work_ = values["--work"];
    if (values.count("--boards") != 0) boards_count_ = std::atoi(values["--boards"].c_str());
    seed_ = values.count("--seed") != 0 ? static_cast<unsigned>(std::strtoul(values["--seed"].c_str(), nullptr, 10))
                                        : std::random_device{}();
    return !vchip_.empty() && !burn_all_.empty() && !app_.empty() && !images_.empty() && !work_.empty() &&
           boards_count_ >= static_cast<int>(kPorts.size());
}

// Chip ids of 12 bytes, one per board, in page 1 at bytes 20 to 31.
std::string chip_id(int chip) {
    char text[32];
    std::snprintf(text, sizeof text, "50ac%020x", chip);
    return text;
}

json soak::profile(const board& b, std::mt19937& random) const {
    const std::string& port = kPorts[static_cast<std::size_t>(b.port)];
    json requests = json::array();
    for (int piece = 0; piece < 3; ++piece) requests.push_back({{"offset", piece * 4096}, {"size", 4096}});
    json p = {{"bus", std::stoi(port)},
              {"port", port},
              {"plugged", false},
              {"pages", {{"1", std::string(40, '0') + b.chip_id + std::string(64, '0')}}},
              {"bl2_requests", requests},
              {"partitions", {{"boot", kPartitionSize}, {"system", kPartitionSize}}},
              {"reenumerate_after_ms", std::uniform_int_distribution<int>(0, 30)(random)}};
    const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    switch (b.f) {
    case fate::write_fails:
        p["faults"] = json::array({{{"kind", "wrong_ack"}, {"request", 0x32}, {"text", "ERR!"}, {"count", -1}}});
        break;
    case fate::control_error:
        p["faults"] = json::array({{{"kind", "control_error"}, {"errno", "EIO"}, {"occurrence", pick(1, 60)}}});
        break;
    case fate::bulk_error:
        p["faults"] = json::array({{{"kind", "bulk_error"}, {"errno", "EIO"}, {"occurrence", pick(1, 40)}}});
        break;
    // Not within the few requests that read its chip id before its burn
    // (a board gone before its burn is not burned: no record to check).
    case fate::vanish: p["faults"] = json::array({{{"kind", "vanish"}, {"after", pick(10, 120)}}}); break;
    default: break;
    }
    return p;
}

void soak::problem(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    problems_.push_back(text);
    std::fprintf(stderr, "station_soak: %s\n", text.c_str());
    changed_.notify_all();
}

bool soak::vchip(const std::string& command, int chip, bool must) {
    const run_result r = run({vchip_, command, "--dir", state_, "--chip", std::to_string(chip)});
    // Off the bus already (vanished, or pulled in the middle of a
    // re-enumeration, which the unplug ends for good): pulled all the same.
    if (command == "unplug" && r.out.find("is not plugged in") != std::string::npos) return true;
    if (r.status != 0 && must) problem("vchip " + command + " --chip " + std::to_string(chip) + ": " + r.out);
    return r.status == 0;
}

// burn-all --station in the chips' environment, on real time.
bool soak::start_station() {
    const run_result env = run({vchip_, "env", "--dir", state_});
    if (env.status != 0) return false;
    std::map<std::string, std::string> values;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string line = *entry;
        values[line.substr(0, line.find('='))] = line;
    }
    std::istringstream lines(env.out);
    for (std::string line; std::getline(lines, line);) {
        const std::string name = line.substr(0, line.find('='));
        if (name != "VCHIP_VIRTUAL_TIME" && !name.empty()) values[name] = line;
    }
    std::vector<std::string> environment;
    for (const auto& [name, line] : values) environment.push_back(line);
    std::vector<char*> envp;
    for (std::string& line : environment) envp.push_back(line.data());
    envp.push_back(nullptr);

    const std::vector<std::string> argv = {burn_all_, "--station", "--pkgburner", app_ + "/pkgburner", "--logs",
                                           work_ + "/logs", "--records", records_, "--station-name", "soak"};
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    const int err = ::open((work_ + "/station.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    const int spawned = posix_spawn(&station_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    ::close(err);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        return false;
    }
    station_out_ = pipe_fds[0];
    reader_ = std::thread([this] { read_station(); });
    return true;
}

// The station's rows, as it prints them: PORT STAGE STEP PROGRESS OK FAILED RESULT.
void soak::read_station() {
    static const std::regex row("(\\S+) +\\S+ +.+? +\\S+ +(\\d+) +(\\d+)  (waiting|running|ok|FAILED)");
    std::ofstream copy(work_ + "/station.out");
    std::string pending;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(station_out_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        copy.write(buffer, n);
        pending.append(buffer, static_cast<std::size_t>(n));
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string line = pending.substr(start, end - start);
            std::smatch match;
            if (std::regex_search(line, match, row) && match.position(0) == 0) {
                port_row& r = rows_[match[1]];
                ++r.rows;
                const int ok = std::stoi(match[2]);
                const int failed = std::stoi(match[3]);
                for (int i = r.ok; i < ok; ++i) r.ended.push_back("ok");
                for (int i = r.failed; i < failed; ++i) r.ended.push_back("FAILED");
                r.ok = ok;
                r.failed = failed;
                r.result = match[4];
            } else if (line.rfind("PORT ", 0) != 0) {
                output_ += line + "\n";
            }
        }
        pending.erase(0, start);
        changed_.notify_all();
    }
    ::close(station_out_);
    std::lock_guard<std::mutex> lock(mutex_);
    station_ended_ = true;
    changed_.notify_all();
}

template <typename Done>
bool soak::wait_port(int port, Done done, const std::string& what) {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::string& name = kPorts[static_cast<std::size_t>(port)];
    const bool held = changed_.wait_for(lock, kHangGuard, [&] {
        return done(rows_[name]) || station_ended_ || !problems_.empty();
    });
    if (done(rows_[name])) return true;
    const std::string why = !held ? "nothing for " + std::to_string(kHangGuard.count()) + " s"
                                  : station_ended_ ? "the station ended" : "stopped";
    if (problems_.empty() || !held || station_ended_) {
        problems_.push_back("port " + name + ": waiting for " + what + ": " + why);
        std::fprintf(stderr, "station_soak: %s\n", problems_.back().c_str());
        changed_.notify_all();
    }
    return false;
}

// The boards [first, end) of `port`, one after another; `burns`: the burns
// the port has had so far.
void soak::drive_port(int port, std::size_t first, std::size_t end, unsigned seed, int& burns) {
    std::mt19937 random(seed);
    const auto pause = [&](int high_ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, high_ms)(random)));
    };
    const std::string& name = kPorts[static_cast<std::size_t>(port)];
    const auto ended = [](const port_row& r) { return r.ok + r.failed; };
    bool swapping = false;  // the last board was pulled, its burn perhaps still ending
    for (std::size_t i = first; i < end; ++i) {
        board& b = boards_[i];
        if (b.port != port) continue;
        const std::string chip = "board " + std::to_string(b.chip) + " (" + fate_name(b.f) + ")";
        const bool pulled = b.f == fate::pulled || b.f == fate::swapped;
        // A board pulled in its burn needs its burn seen running: the one
        // before it has ended first.
        if (swapping && pulled &&
            !wait_port(port, [&](const port_row& r) { return ended(r) >= burns; }, "the end of the burn before " + chip)) {
            return;
        }
        // A hand takes this long to put the next board in: well beyond the
        // gap between two steps of a burn, which no board change can fall
        // into unseen.
        if (swapping) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 300)(random)));
        }
        int rows_before = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!problems_.empty()) return;
            rows_before = rows_[name].rows;
        }
        b.burn = burns++;
        if (!vchip("plug", b.chip, true)) return;
        if (pulled) {
            if (!wait_port(port, [&](const port_row& r) { return r.rows > rows_before && (r.result == "running" || ended(r) > b.burn); },
                           "the burn of " + chip)) {
                return;
            }
            pause(400);
            vchip("unplug", b.chip, true);
        }
        swapping = b.f == fate::swapped;
        if (swapping) continue;
        if (!wait_port(port, [&](const port_row& r) { return ended(r) > b.burn; }, "the end of the burn of " + chip)) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            b.seen = rows_[name].ended[static_cast<std::size_t>(b.burn)];
        }
        if (b.f == fate::put_back && b.seen == "ok") {
            // Out, seen gone, and back: the same chip is held as burned.
            vchip("unplug", b.chip, true);
            if (!wait_port(port, [&](const port_row& r) { return r.result == "waiting"; }, "the departure of " + chip)) {
                return;
            }
            int rows_now = 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                rows_now = rows_[name].rows;
            }
            pause(50);
            if (!vchip("plug", b.chip, true)) return;
            if (!wait_port(port, [&](const port_row& r) { return r.rows > rows_now && r.result != "waiting"; },
                           "the station to look at " + chip + " again")) {
                return;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            const port_row& r = rows_[name];
            if (r.result != "ok" || ended(r) != burns) {
                std::fprintf(stderr, "station_soak: %s put back: burned again\n", chip.c_str());
                problems_.push_back(chip + " put back on " + name + ": burned again (row " + r.result + ")");
                changed_.notify_all();
                return;
            }
        }
        // A failed board may stay a while: it must not be burned again.
        if (b.seen == "FAILED") pause(300);
        if (b.f != fate::pulled) vchip("unplug", b.chip, b.f != fate::vanish);
        pause(50);
    }
    // The last board was swapped: its burn ends before the shift is measured.
    if (swapping) wait_port(port, [&](const port_row& r) { return ended(r) >= burns; }, "the end of the last burn");
}

// burn-all's children: its keeper, and a burn or chip id reading per port
// at work.
int soak::children() const {
    int count = 0;
    std::error_code error;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(station_) + "/task", error);
         !error && it != fs::directory_iterator(); it.increment(error)) {
        std::istringstream pids(read_file(it->path() / "children"));
        for (std::string pid; pids >> pid;) ++count;
    }
    return count;
}

// Waits until the station is idle: every port waiting and no process of
// burn-all's at work but its keeper (a board that came back from its reset
// may still be asked for its chip id after it has been pulled).
bool soak::idle() {
    for (std::size_t port = 0; port < kPorts.size(); ++port) {
        if (!wait_port(static_cast<int>(port), [](const port_row& r) { return r.result == "waiting"; },
                       "the port to be empty")) {
            return false;
        }
    }
    const auto end = std::chrono::steady_clock::now() + kHangGuard;
    while (children() > 1) {
        if (std::chrono::steady_clock::now() > end) {
            problem("burn-all still runs " + std::to_string(children() - 1) + " process(es) with every port empty");
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

bool soak::usage(long& rss_kib, int& fds, std::string& held) const {
    const std::string status = read_file("/proc/" + std::to_string(station_) + "/status");
    const std::size_t at = status.find("VmRSS:");
    if (at == std::string::npos) return false;
    rss_kib = std::atol(status.c_str() + at + 6);
    fds = 0;
    std::error_code error;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(station_) + "/fd", error);
         !error && it != fs::directory_iterator(); it.increment(error)) {
        ++fds;
        std::error_code ignored;
        held += " " + it->path().filename().string() + "->" + fs::read_symlink(it->path(), ignored).string();
    }
    return !error;
}

// Every record against the boards and the chips' final state.
bool soak::check_records() {
    const run_result query = run({burn_all_, "records", "--records", records_, "--format", "json"});
    if (query.status != 0) {
        problem("burn-all records: " + query.out);
        return false;
    }
    const json records = json::parse(query.out, nullptr, false);
    if (!records.is_array()) {
        problem("burn-all records: not a JSON array");
        return false;
    }
    const std::string boot = read_file(images_ + "/boot.img");
    const std::string system = read_file(images_ + "/system.img");
    std::map<std::string, std::vector<const json*>> by_port;
    for (const json& r : records) by_port[r.value("port", "")].push_back(&r);
    std::map<std::string, int> counts;
    bool good = true;
    const auto bad = [&](const std::string& text) {
        problem(text);
        good = false;
    };
    for (std::size_t port = 0; port < kPorts.size(); ++port) {
        std::vector<const board*> burned;
        for (const board& b : boards_) {
            if (b.port == static_cast<int>(port)) burned.push_back(&b);
        }
        const std::vector<const json*>& got = by_port[kPorts[port]];
        if (got.size() != burned.size()) {
            bad("port " + kPorts[port] + ": " + std::to_string(got.size()) + " record(s) for " +
                std::to_string(burned.size()) + " board(s)");
        }
        for (std::size_t i = 0; i < std::min(got.size(), burned.size()); ++i) {
            const json& r = *got[i];
            const board& b = *burned[i];
            const std::string what = "board " + std::to_string(b.chip) + " (" + fate_name(b.f) + ") on " + kPorts[port];
            const std::string result = r.value("result", "");
            const std::string id = r["chip_id"].is_string() ? r["chip_id"].get<std::string>() : "";
            ++counts[result];
            if (id != b.chip_id && !(id.empty() && result == "failed")) {
                bad(what + ": record of chip '" + id + "' (" + result + ")");
                continue;
            }
            if ((result == "ok") != (b.seen == "ok")) bad(what + ": record " + result + ", the table showed " + b.seen);
            if (result != "ok" && result != "failed") bad(what + ": record " + result);
            const bool must_pass = b.f == fate::clean || b.f == fate::put_back;
            if (must_pass && result != "ok") {
                bad(what + ": failed at " + r.value("failed_step", "") + ": " + r.value("message", r.dump()));
            }
            if (b.f == fate::write_fails && result == "ok") bad(what + ": every media write failed, yet ok");
            if (!r["log_file"].is_string() || !fs::exists(r["log_file"].get<std::string>())) bad(what + ": no log");
            if (result != "ok") continue;
            for (const auto& [name, image] : {std::pair<std::string, const std::string&>{"boot", boot},
                                              std::pair<std::string, const std::string&>{"system", system}}) {
                const std::string file = work_ + "/dump";
                const run_result dump =
                    run({vchip_, "dump", "--dir", state_, "--chip", std::to_string(b.chip), name, file});
                const std::string held = read_file(file);
                if (dump.status != 0 || held.size() != static_cast<std::size_t>(kPartitionSize) ||
                    held.compare(0, image.size(), image) != 0) {
                    bad(what + ": recorded ok, but partition " + name + " does not hold its image");
                }
            }
        }
    }
    // The summary counts what the records count.
    char summary[160];
    std::snprintf(summary, sizeof summary, "burn-all: station: %zu burn(s) on %zu port(s): %d ok, %d failed, 0 interrupted\n",
                  records.size(), kPorts.size(), counts["ok"], counts["failed"]);
    if (output_.find(summary) == std::string::npos) bad(std::string("no summary line ") + summary + output_);
    std::printf("  records: %zu (%d ok, %d failed)\n", records.size(), counts["ok"], counts["failed"]);
    return good;
}

int soak::main(int argc, char** argv) {
    if (!parse(argc, argv)) {
        std::fprintf(stderr,
                     "usage: station_soak --vchip BIN --burn-all BIN --app DIR --images DIR --work DIR"
                     " [--boards N>=4] [--seed S]\n");
        return 2;
    }
    std::printf("station_soak: %d boards on %zu ports, seed %u\n", boards_count_, kPorts.size(), seed_);
    std::mt19937 random(seed_);
    // Fates by weight: half clean (a fifth of those put back after the burn).
    const std::vector<std::pair<fate, int>> weights = {{fate::clean, 40},        {fate::put_back, 10},
                                                       {fate::write_fails, 10}, {fate::control_error, 10},
                                                       {fate::bulk_error, 10},  {fate::vanish, 5},
                                                       {fate::pulled, 10},      {fate::swapped, 5}};
    std::vector<int> w;
    for (const auto& [f, weight] : weights) w.push_back(weight);
    std::discrete_distribution<int> pick(w.begin(), w.end());
    json profiles = json::array();
    for (int chip = 0; chip < boards_count_; ++chip) {
        board b;
        b.chip = chip;
        b.port = chip % static_cast<int>(kPorts.size());
        b.f = weights[static_cast<std::size_t>(pick(random))].first;
        b.chip_id = chip_id(chip);
        profiles.push_back(profile(b, random));
        boards_.push_back(b);
    }
    state_ = work_ + "/bus";
    records_ = work_ + "/logs/burn-records.sqlite";
    fs::create_directories(state_);
    { std::ofstream(work_ + "/profiles.json") << profiles.dump(); }
    const run_result started = run({vchip_, "start", "--dir", state_, "--profile", work_ + "/profiles.json",
                                    "--data-cap", "64", "--exit-with", std::to_string(::getpid())});
    if (started.status != 0) {
        std::fprintf(stderr, "station_soak: vchip start: %s", started.out.c_str());
        return 1;
    }
    const auto t0 = std::chrono::steady_clock::now();
    if (!start_station()) {
        std::fprintf(stderr, "station_soak: cannot start burn-all\n");
        run({vchip_, "stop", "--dir", state_});
        return 1;
    }
    // First the first board of each port, then the others; the usage is
    // taken between and after, with no burn running.
    long rss_start = 0, rss_end = 0;
    int fds_start = 0, fds_end = 0;
    std::vector<int> burns(kPorts.size(), 0);
    const auto drive = [&](std::size_t first, std::size_t end) {
        std::vector<std::thread> ports;
        for (int port = 0; port < static_cast<int>(kPorts.size()); ++port) {
            ports.emplace_back([this, port, first, end, seed = random(), &burns] {
                drive_port(port, first, end, seed, burns[static_cast<std::size_t>(port)]);
            });
        }
        for (std::thread& t : ports) t.join();
    };
    drive(0, kPorts.size());
    std::string held_start, held_end;
    const bool measured_start = idle() && usage(rss_start, fds_start, held_start);
    drive(kPorts.size(), boards_.size());
    const bool measured_end = idle() && usage(rss_end, fds_end, held_end);
    {
        // A swapped board's result, from the row that counted its end.
        std::lock_guard<std::mutex> lock(mutex_);
        for (board& b : boards_) {
            const std::vector<std::string>& ended = rows_[kPorts[static_cast<std::size_t>(b.port)]].ended;
            if (b.seen.empty() && b.burn >= 0 && static_cast<std::size_t>(b.burn) < ended.size()) {
                b.seen = ended[static_cast<std::size_t>(b.burn)];
            }
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    ::kill(station_, SIGTERM);
    int status = 0;
    ::waitpid(station_, &status, 0);
    reader_.join();
    const int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("  %zu boards in %.0f s\n", boards_.size(), seconds);
    std::map<fate, std::pair<int, int>> by_fate;
    for (const board& b : boards_) {
        if (!b.seen.empty()) (b.seen == "ok" ? by_fate[b.f].first : by_fate[b.f].second)++;
    }
    for (const auto& [f, counts] : by_fate) {
        std::printf("  %-14s %4d ok, %4d failed\n", fate_name(f), counts.first, counts.second);
    }
    if (problems_.empty()) {
        if (exit_status != 128 + SIGTERM) problem("burn-all ended with status " + std::to_string(exit_status));
        check_records();
    }
    if (!problems_.empty()) {
        // Burns may still have run at the end: no figures.
    } else if (measured_start && measured_end) {
        std::printf("  burn-all after the first %zu boards: RSS %ld KiB, %d descriptors\n", kPorts.size(), rss_start,
                    fds_start);
        std::printf("  burn-all after all %zu boards:     RSS %ld KiB, %d descriptors\n", boards_.size(), rss_end,
                    fds_end);
        if (rss_end > rss_start + kRssMarginKib) {
            problem("burn-all's RSS grew by " + std::to_string(rss_end - rss_start) + " KiB (margin " +
                    std::to_string(kRssMarginKib) + " KiB)");
        }
        if (fds_end > fds_start) {
            problem("burn-all holds " + std::to_string(fds_end - fds_start) + " descriptor(s) more; at the start:" +
                    held_start + "; at the end:" + held_end);
        }
    } else {
        problem("cannot read burn-all's RSS and descriptors");
    }
    run({vchip_, "stop", "--dir", state_});
    std::printf("station_soak: %s\n", problems_.empty() ? "all checks held" : "FAILED");
    return problems_.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    soak s;
    return s.main(argc, argv);
}
