/*
 * Carries out burn-all records: it reads the arguments into options, opens the store for reading,
 * and prints the records, the port summary or both. The whole text is built in memory before any
 * of it is printed, so a failed query leaves stdout empty. One ok flag carries success from step
 * to step; the first failure skips the later queries and leaves its reason in error.
 */
#include "records_command.h"

#include <cstdio>

#include "record_format.h"
#include "record_store.h"
#include "usb_port.h"

const char kRecordsFileName[] = "burn-records.sqlite";

const char kRecordsUsage[] =
    "usage: burn-all records [--records PATH|URL] [--logs DIR] [--chip ID] [--port PORT] [--since TIME]\n"
    "                        [--failed] [--summary] [--format table|csv|json]\n"
    "  Prints the burns recorded by burn-all, oldest first.\n"
    "  --records PATH|URL  the records: an SQLite file or a postgresql:// URL (default\n"
    "                      DIR/burn-records.sqlite, DIR from --logs, default burn-logs)\n"
    "  --chip ID           only this chip id (hex, with or without 0x)\n"
    "  --port PORT         only this USB port (e.g. 1-2.3)\n"
    "  --since TIME        only burns started at or after TIME, UTC: 2026-05-04,\n"
    "                      2026-05-04T10:11 or 2026-05-04T10:11:12Z\n"
    "  --failed            only burns that failed or were interrupted\n"
    "  --summary           per station and port instead: boards, failures, failure rate and\n"
    "                      the median time of a good burn (a bad cable or hub port shows)\n"
    "  --format FORMAT     table (default; with the summary after the records), csv, or\n"
    "                      json (one array of objects)\n"
    "  Exit status: 0 when the records were read, 1 when they could not be, 2 for a bad\n"
    "  command line.\n";

namespace {

struct records_options {
    // Stays empty unless --records sets it; parse then builds the path from logs.
    std::string records;
    std::string logs = "burn-logs";
    record_filter filter;
    bool summary = false;
    record_format format = record_format::table;
};

// Stops at the first bad argument with a reason in error. --help does not end the loop, so a bad
// argument after it still gives an error. When an option is repeated, the last value counts.
bool parse(const std::vector<std::string>& arguments, records_options& options, bool& help, std::string& error) {
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& word = arguments[index];
        if (word == "--help" || word == "-h") {
            help = true;
            continue;
        }
        if (word == "--failed" || word == "--summary") {
            (word == "--failed" ? options.filter.failed : options.summary) = true;
            continue;
        }
        const bool takes_value = word == "--records" || word == "--logs" || word == "--chip" || word == "--port" ||
                                 word == "--since" || word == "--format";
        if (!takes_value) {
            error = "unknown argument " + word;
            return false;
        }
        // An empty value is refused like a missing one, because an empty filter field matches
        // everything.
        if (index + 1 >= arguments.size() || arguments[index + 1].empty()) {
            error = word + " needs a value";
            return false;
        }
        const std::string& value = arguments[++index];
        if (word == "--records") {
            options.records = value;
        } else if (word == "--logs") {
            options.logs = value;
        } else if (word == "--chip") {
            options.filter.chip_id = record_chip_id_normalize(value);
            // Empty here means the text could not be read as a chip id; passed on, it would match
            // every chip.
            if (options.filter.chip_id.empty()) {
                error = "--chip wants a chip id in hex, e.g. 0x0123456789abcdef01234567";
                return false;
            }
        } else if (word == "--port") {
            if (!usb_port_valid(value)) {
                error = "--port wants a USB port as under /sys/bus/usb/devices, e.g. 1-2.3";
                return false;
            }
            options.filter.port = value;
        } else if (word == "--since") {
            options.filter.since = record_time_normalize(value);
            if (options.filter.since.empty()) {
                error = "--since wants a UTC time: 2026-05-04, 2026-05-04T10:11 or 2026-05-04T10:11:12Z";
                return false;
            }
        } else if (!record_format_read(value, options.format)) {
            // takes_value let six words through and five are handled above, so this is --format
            // with a value that record_format_read refused.
            error = "--format wants table, csv or json";
            return false;
        }
    }
    // Done after the loop so that --logs counts wherever it stands: --logs out gives
    // out/burn-records.sqlite.
    if (options.records.empty()) options.records = options.logs + "/" + kRecordsFileName;
    return true;
}

}  // namespace

int records_command(const std::vector<std::string>& arguments) {
    records_options options;
    bool help = false;
    std::string error;
    if (!parse(arguments, options, help, error)) {
        std::fprintf(stderr, "burn-all records: %s\n%s", error.c_str(), kRecordsUsage);
        return 2;
    }
    if (help) {
        std::fputs(kRecordsUsage, stdout);
        return 0;
    }
    const std::string shown = record_store_shown(options.records);
    std::unique_ptr<record_store> store = record_store_open(options.records, record_access::read, error);
    std::string text;
    bool ok = store != nullptr;
    if (ok && !options.summary) {
        std::vector<burn_record> records;
        ok = store->query(options.filter, records, error);
        text = records_text(records, options.format);
    }
    // CSV and JSON get either the records or the summary, as two JSON arrays in a row would not be
    // one document. summarize runs a query of its own, so a burn that ends in between can be
    // counted here though the list above shows it running.
    if (ok && (options.summary || options.format == record_format::table)) {
        std::vector<port_summary> summaries;
        ok = store->summarize(options.filter, summaries, error);
        text += (text.empty() ? "" : "\n") + summaries_text(summaries, options.format);
    }
    if (!ok) {
        std::fprintf(stderr, "burn-all records: cannot read the records %s: %s\n", shown.c_str(), error.c_str());
        return 1;
    }
    // stdout may be buffered, so fputs can succeed before the data is written. Flushing here lets
    // a full disk give exit status 1 instead of a silent 0.
    if (std::fputs(text.c_str(), stdout) == EOF || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "burn-all records: cannot write the output\n");
        return 1;
    }
    return 0;
}
