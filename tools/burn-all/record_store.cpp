/*
 * Picks the backend for a records store from the form of its address, masks the password in an
 * address that is to be printed, and sums up records per port. summarize is built on the virtual
 * query, so the backends share one way of counting. Failures come back as a null store or false,
 * with the reason in error.
 */
#include "record_store.h"

#include <algorithm>
#include <map>
#include <utility>

std::unique_ptr<record_store> record_store_open(const std::string& where, record_access access, std::string& error) {
    if (where.rfind("postgresql://", 0) == 0 || where.rfind("postgres://", 0) == 0) {
        auto store = postgres_store_open(where, error);
        // libpq quotes a URL it cannot read, password and all.
        const std::string shown = record_store_shown(where);
        if (shown != where) {
            for (std::size_t at = error.find(where); at != std::string::npos; at = error.find(where, at)) {
                error.replace(at, where.size(), shown);
            }
        }
        return store;
    }
    // Any other scheme is refused here, since a mistyped URL would otherwise be taken as the path
    // of an SQLite file.
    if (where.find("://") != std::string::npos) {
        error = "unknown kind of records store (want a file path or a postgresql:// URL)";
        return nullptr;
    }
    return sqlite_store_open(where, access, error);
}

std::string record_store_shown(const std::string& where) {
    const std::size_t scheme = where.find("://");
    if (scheme == std::string::npos) return where;
    std::string shown = where;
    // user:password@ before the host.
    const std::size_t start = scheme + 3;
    const std::size_t at = shown.find('@', start);
    const std::size_t slash = shown.find('/', start);
    const std::size_t colon = shown.find(':', start);
    // The @ must come before the first slash and the colon before the @, so a port number is not
    // mistaken for a password: u:pw@h:5432 becomes u:***@h:5432, while u@h:5432 stays as it is.
    if (at != std::string::npos && (slash == std::string::npos || at < slash) && colon < at) {
        shown = shown.substr(0, colon + 1) + "***" + shown.substr(at);
    }
    // password=... among the parameters.
    const std::size_t query = shown.find('?');
    // Without a ? the search starts at the end of the text and finds nothing.
    for (std::size_t key = shown.find("password=", query == std::string::npos ? shown.size() : query);
         key != std::string::npos; key = shown.find("password=", key + 1)) {
        const std::size_t value = key + 9;
        const std::size_t end = std::min(shown.find('&', value), shown.size());
        shown = shown.substr(0, value) + "***" + shown.substr(end);
    }
    return shown;
}

bool record_store::summarize(const record_filter& filter, std::vector<port_summary>& summaries, std::string& error) {
    std::vector<burn_record> records;
    if (!query(filter, records, error)) return false;
    std::map<std::pair<std::string, std::string>, std::pair<port_summary, std::vector<double>>> ports;
    for (const burn_record& record : records) {
        if (record.result == "running") continue;
        // The first ended burn of a port creates its entry, so boards is at least 1 when it
        // divides below.
        auto& [summary, times] = ports[{record.station, record.port}];
        summary.station = record.station;
        summary.port = record.port;
        ++summary.boards;
        if (record.result != "ok") {
            ++summary.failures;
        } else if (const double seconds = record_seconds(record.started, record.ended); seconds >= 0) {
            times.push_back(seconds);
        }
    }
    summaries.clear();
    for (auto& [key, entry] : ports) {
        auto& [summary, times] = entry;
        summary.failure_rate = static_cast<double>(summary.failures) / static_cast<double>(summary.boards);
        if (!times.empty()) {
            std::sort(times.begin(), times.end());
            const std::size_t half = times.size() / 2;
            // An even count averages the middle two: 10, 20, 30 and 40 give half = 2 and (20 + 30)
            // / 2 = 25. Without times the median keeps its default of -1.
            summary.median_seconds = times.size() % 2 == 1 ? times[half] : (times[half - 1] + times[half]) / 2;
        }
        summaries.push_back(summary);
    }
    return true;
}
