#include "burn_recorder.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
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

bool burn_recorder::open(const std::string& where, const std::string& station, std::string& error) {
    where_ = record_store_shown(where);
    station_ = station;
    owner_ = owner_of_this_process();
    store_ = record_store_open(where, record_access::write, error);
    if (!store_) {
        error = "cannot use the records " + where_ + ": " + error;
        return false;
    }
    int marked = 0;
    if (!store_->mark_interrupted(station_, owner_alive, marked, error)) {
        error = "cannot use the records " + where_ + ": " + error;
        return false;
    }
    if (marked > 0) {
        std::fprintf(stderr, "burn-all: %d burn(s) of station %s left running by an earlier burn-all marked interrupted\n",
                     marked, station_.c_str());
    }
    return true;
}

void burn_recorder::failed(const std::string& what, const std::string& why) {
    ++failures_;
    std::fprintf(stderr, "burn-all: RECORDS ARE FAILING: cannot store %s in %s: %s\n", what.c_str(), where_.c_str(),
                 why.c_str());
}

void burn_recorder::started(board& b, const std::string& program) {
    burn_record& record = b.record;
    record = burn_record{};
    record.station = station_;
    record.port = b.port;
    record.owner = owner_;
    record.started = record_time_now();
    std::error_code ignored;
    const fs::path package = fs::canonical(program, ignored).parent_path() / kPackage;
    record.package_file = package.string();
    record.package_sha256 = file_sha256(record.package_file);
    if (record.package_sha256.empty()) record.package_file.clear();
    record.log_file = fs::absolute(b.log_path, ignored).string();
    std::string why;
    if (!store_->burn_started(record, why)) failed("the start of the burn on port " + b.port, why);
}

void burn_recorder::ended(board& b, bool interrupted) {
    burn_record& record = b.record;
    record.ended = record_time_now();
    record.result = b.state == board_state::ok ? "ok" : interrupted ? "interrupted" : "failed";
    if (b.state != board_state::ok) {
        record.failed_step = board_failed_step(b);
        record.failed_message = !b.error.empty() ? b.error : b.progress.reason;
    }
    // Stored before any earlier record waiting for a second try: this one is new.
    std::string why;
    if (!store_->burn_ended(record, why)) {
        failed("the end of the burn on port " + b.port, why);
        unstored_.push_back(record);
        return;
    }
    std::vector<burn_record> waiting;
    waiting.swap(unstored_);
    for (burn_record& earlier : waiting) {
        if (!store_->burn_ended(earlier, why)) unstored_.push_back(earlier);
    }
}

bool burn_recorder::finish(std::string& report) {
    std::vector<burn_record> waiting;
    waiting.swap(unstored_);
    std::string why;
    for (burn_record& record : waiting) {
        if (!store_->burn_ended(record, why)) unstored_.push_back(record);
    }
    if (failures_ == 0) return true;
    report = "burn-all: RECORDS FAILED: " + std::to_string(failures_) + " operation(s) on the records " + where_ +
             " failed during this run";
    if (unstored_.empty()) {
        report += "; every burn is stored now (a later try succeeded)\n";
        return false;
    }
    report += "; " + std::to_string(unstored_.size()) +
              " burn(s) are not stored and follow, one JSON object a line; add them by hand:\n";
    for (const burn_record& record : unstored_) report += record_json_line(record);
    return false;
}
