#include "burn_recorder.h"

#include <openssl/evp.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "record_format.h"

namespace {

namespace fs = std::filesystem;

// Where pkgburner reads its package, beside its own (real) file.
constexpr char kPackage[] = "pkgburner_config/flowpack.zrv";

std::string read_line(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

std::string boot_id() { return read_line("/proc/sys/kernel/random/boot_id"); }

// Field 22 of /proc/PID/stat: when the process started, in ticks since boot;
// with the pid it names one process (a pid alone is used again). Empty for a
// process that is gone or a zombie.
std::string start_tick(const std::string& pid) {
    const std::string stat = read_line("/proc/" + pid + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    fields >> field;
    if (field.empty() || field == "Z" || field == "X") return {};
    for (int index = 4; index <= 22 && fields >> field; ++index) {
    }
    return field;
}

}  // namespace

std::string burn_recorder::owner_of_this_process() {
    const std::string pid = std::to_string(::getpid());
    return boot_id() + "/" + pid + "/" + start_tick(pid);
}

bool burn_recorder::owner_alive(const std::string& owner) {
    const std::size_t first = owner.find('/');
    const std::size_t second = owner.find('/', first == std::string::npos ? first : first + 1);
    if (second == std::string::npos || owner.substr(0, first) != boot_id()) return false;
    const std::string pid = owner.substr(first + 1, second - first - 1);
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return false;
    const std::string tick = start_tick(pid);
    return !tick.empty() && tick == owner.substr(second + 1);
}

std::string burn_recorder_default_station() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

std::string file_sha256(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return {};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return {};
    std::vector<char> buffer(1 << 20);
    while (file) {
        file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (file.gcount() > 0 && EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(file.gcount())) != 1) {
            return {};
        }
    }
    if (file.bad()) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return {};
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

namespace {

// The package beside `program` and its digest (both empty when it cannot be read).
std::pair<std::string, std::string> package_digest(const std::string& program) {
    std::error_code ignored;
    const std::string package = (fs::canonical(program, ignored).parent_path() / kPackage).string();
    std::string sha = file_sha256(package);
    return {sha.empty() ? std::string() : package, sha};
}

bool same_burn(const burn_record& a, const burn_record& b) { return a.port == b.port && a.started == b.started; }

}  // namespace

// What the loop and the writer share. The writer alone touches the store,
// `ids` and the package cache; the rest is under `mutex`.
struct burn_recorder::shared {
    struct job {
        bool end = false;
        std::string program;  // the pkgburner, for the package's digest
        burn_record record;
    };

    std::mutex mutex;
    std::condition_variable wake;  // a job, or the end
    std::condition_variable idle;  // the writer has ended
    std::deque<job> queue;
    bool stopping = false;   // finish: store what is queued, then end
    bool finished = false;   // the writer has ended
    bool abandoned = false;  // nobody waits any longer: touch the store no more
    std::optional<job> in_flight;       // taken by the writer, not stored yet
    std::vector<burn_record> unstored;  // ends the store refused, tried again later
    int failures = 0;
    std::string where;

    std::unique_ptr<record_store> store;
    // Store ids of the burns whose start is stored, by port (one burn per
    // port at a time, and the jobs keep their order).
    std::map<std::string, int64_t> ids;
    // The package's digest, kept while the file stays the same.
    std::string package_file, package_sha256;
    fs::file_time_type package_time;
    std::uintmax_t package_size = 0;
    // The same for the loop, under `mutex`.
    std::string shown_file, shown_sha256;

    void failed(const std::string& what, const std::string& why) {
        std::lock_guard lock(mutex);
        ++failures;
        std::fprintf(stderr, "burn-all: RECORDS ARE FAILING: cannot store %s in %s: %s\n", what.c_str(), where.c_str(),
                     why.c_str());
    }

    void package_of(const std::string& program, burn_record& record) {
        std::error_code error;
        const fs::path package = fs::canonical(program, error).parent_path() / kPackage;
        const auto time = fs::last_write_time(package, error);
        const auto size = error ? 0 : fs::file_size(package, error);
        if (error) {
            package_file.clear();
            package_sha256.clear();
        } else if (package.string() != package_file || time != package_time || size != package_size) {
            package_file = package.string();
            package_time = time;
            package_size = size;
            package_sha256 = file_sha256(package_file);
        }
        record.package_file = package_sha256.empty() ? std::string() : package_file;
        record.package_sha256 = package_sha256;
        std::lock_guard lock(mutex);
        shown_file = record.package_file;
        shown_sha256 = record.package_sha256;
    }

    void write(job& j) {
        package_of(j.program, j.record);
        std::string why;
        if (!j.end) {
            if (store->burn_started(j.record, why)) {
                ids[j.record.port] = j.record.id;
            } else {
                failed("the start of the burn on port " + j.record.port, why);
            }
            return;
        }
        const auto id = ids.find(j.record.port);
        j.record.id = id == ids.end() ? 0 : id->second;
        if (id != ids.end()) ids.erase(id);
        // Stored before any earlier record waiting for a second try: this one is new.
        if (!store->burn_ended(j.record, why)) {
            failed("the end of the burn on port " + j.record.port, why);
            std::lock_guard lock(mutex);
            unstored.push_back(j.record);
            return;
        }
        retry();
    }

    // The ends the store refused, once more; each leaves the list only once stored.
    void retry() {
        std::vector<burn_record> waiting;
        {
            std::lock_guard lock(mutex);
            waiting = unstored;
        }
        std::string why;
        for (burn_record& record : waiting) {
            if (!store->burn_ended(record, why)) continue;
            std::lock_guard lock(mutex);
            std::erase_if(unstored, [&](const burn_record& r) { return same_burn(r, record); });
        }
    }

    void run() {
        std::unique_lock lock(mutex);
        while (true) {
            wake.wait(lock, [&] { return !queue.empty() || stopping; });
            if (abandoned) break;
            if (queue.empty()) {
                lock.unlock();
                retry();
                lock.lock();
                break;
            }
            job current = std::move(queue.front());
            queue.pop_front();
            in_flight = current;
            lock.unlock();
            write(current);
            lock.lock();
            in_flight.reset();
            if (abandoned) break;
        }
        finished = true;
        idle.notify_all();
    }
};

burn_recorder::burn_recorder() : shared_(std::make_shared<shared>()) {}

burn_recorder::~burn_recorder() {
    if (!writer_.joinable()) return;
    bool busy = false;
    {
        // Without `finish` (an early end): nothing is waited for.
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        shared_->abandoned = true;
        busy = shared_->in_flight.has_value() && !shared_->finished;
    }
    shared_->wake.notify_all();
    if (busy) {
        writer_.detach();
    } else {
        writer_.join();
    }
}

bool burn_recorder::open(const std::string& where, const std::string& station, std::string& error) {
    const std::string shown = record_store_shown(where);
    std::unique_ptr<record_store> store = record_store_open(where, record_access::write, error);
    if (!store) {
        error = "cannot use the records " + shown + ": " + error;
        return false;
    }
    return open(std::move(store), shown, station, error);
}

bool burn_recorder::open(std::unique_ptr<record_store> store, const std::string& shown, const std::string& station,
                         std::string& error) {
    station_ = station;
    owner_ = owner_of_this_process();
    int marked = 0;
    if (!store->mark_interrupted(station_, owner_alive, marked, error)) {
        error = "cannot use the records " + shown + ": " + error;
        return false;
    }
    if (marked > 0) {
        std::fprintf(stderr, "burn-all: %d burn(s) of station %s left running by an earlier burn-all marked interrupted\n",
                     marked, station_.c_str());
    }
    shared_->store = std::move(store);
    shared_->where = shown;
    // The writer takes no signal: the driver reads them from its signalfd,
    // which sees only those no thread has unblocked.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    writer_ = std::thread([state = shared_] { state->run(); });
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return true;
}

std::pair<std::string, std::string> burn_recorder::package() const {
    if (!shared_) return {};
    std::lock_guard lock(shared_->mutex);
    return {shared_->shown_file, shared_->shown_sha256};
}

void burn_recorder::started(board& b, const std::string& program) {
    program_ = program;
    burn_record& record = b.record;
    record = burn_record{};
    record.station = station_;
    record.port = b.port;
    record.owner = owner_;
    record.started = record_time_now();
    std::error_code ignored;
    record.log_file = fs::absolute(b.log_path, ignored).string();
    std::string where;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->queue.size() < kQueueRoom) {
            shared_->queue.push_back({false, program, record});
            shared_->wake.notify_one();
            return;
        }
        ++shared_->failures;
        where = shared_->where;
    }
    std::fprintf(stderr,
                 "burn-all: RECORDS ARE FAILING: the records %s lag behind (%zu writes waiting); the start of the burn "
                 "on port %s is not stored, its end will store the whole burn\n",
                 where.c_str(), kQueueRoom, b.port.c_str());
}

void burn_recorder::ended(board& b, bool interrupted) {
    burn_record& record = b.record;
    record.ended = record_time_now();
    record.result = b.state == board_state::ok ? "ok" : interrupted ? "interrupted" : "failed";
    if (b.state != board_state::ok) {
        record.failed_step = board_failed_step(b);
        record.failed_message = !b.error.empty() ? b.error : b.progress.reason;
    }
    std::lock_guard lock(shared_->mutex);
    // Never dropped: an end is what must not be lost.
    shared_->queue.push_back({true, program_, record});
    shared_->wake.notify_one();
}

bool burn_recorder::finish(std::string& report, double seconds) {
    if (!writer_.joinable()) return true;
    std::unique_lock lock(shared_->mutex);
    shared_->stopping = true;
    shared_->wake.notify_all();
    const bool done = shared_->idle.wait_for(lock, std::chrono::duration<double>(std::max(0.0, seconds)),
                                             [&] { return shared_->finished; });
    std::vector<burn_record> unstored;
    std::string late;
    if (!done) {
        // The store does not answer: what it has not taken is reported here,
        // and the writer stops at its next step (the operation under way may
        // still end in the store).
        shared_->abandoned = true;
        if (shared_->in_flight && shared_->in_flight->end) {
            unstored.push_back(shared_->in_flight->record);
            late = " (the first was being written when burn-all stopped waiting: look it up before adding it)";
        }
        for (const shared::job& j : shared_->queue) {
            if (j.end) unstored.push_back(j.record);
        }
        ++shared_->failures;
        std::fprintf(stderr, "burn-all: RECORDS ARE FAILING: the records %s did not take the last writes within %g s\n",
                     shared_->where.c_str(), seconds);
    }
    for (const burn_record& record : shared_->unstored) {
        if (std::none_of(unstored.begin(), unstored.end(), [&](const burn_record& r) { return same_burn(r, record); })) {
            unstored.push_back(record);
        }
    }
    const int failures = shared_->failures;
    const std::string where = shared_->where;
    lock.unlock();
    if (done) {
        writer_.join();
    } else {
        writer_.detach();
    }
    if (failures == 0) return true;
    report = "burn-all: RECORDS FAILED: " + std::to_string(failures) + " operation(s) on the records " + where +
             " failed during this run";
    if (unstored.empty()) {
        report += "; every burn is stored now (a later try succeeded)\n";
        return false;
    }
    report += "; " + std::to_string(unstored.size()) +
              " burn(s) are not stored and follow, one JSON object a line" + late + "; add them by hand:\n";
    // The writer fills the package in; a record it never took gets it here.
    std::pair<std::string, std::string> package;
    for (burn_record& record : unstored) {
        if (record.package_sha256.empty() && !program_.empty()) {
            if (package.second.empty()) package = package_digest(program_);
            record.package_file = package.first;
            record.package_sha256 = package.second;
        }
        report += record_json_line(record);
    }
    return false;
}
