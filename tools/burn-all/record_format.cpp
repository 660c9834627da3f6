/*
 * Turns burn records and port summaries into text as JSON, CSV or a padded table. record_object
 * builds the JSON of one record for both the single line and the array, while csv_line and table
 * lay out rows of strings that the public functions fill. A missing optional value becomes null in
 * JSON, an empty cell in CSV and a dash in the table. Nothing is kept between calls, and the
 * caller does the printing.
 */
#include "record_format.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string_view>

namespace {

using nlohmann::json;

// Not known: null in JSON, empty elsewhere.
json text_or_null(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

// nlohmann::json turns a braced list of pairs that each start with a string into an object. Its
// default object type sorts the keys, so they print in alphabetical order and not as written here.
json record_object(const burn_record& record) {
    json partitions = json::array();
    for (const partition_record& partition : record.partitions) {
        partitions.push_back({{"name", partition.name},
                              {"bytes", partition.bytes},
                              {"digest", text_or_null(partition.digest)},
                              {"verified", partition.verified},
                              {"seconds", partition.seconds}});
    }
    const double seconds = record_seconds(record.started, record.ended);
    return {{"id", record.id},
            {"station", record.station},
            {"port", record.port},
            {"chip_id", text_or_null(record.chip_id)},
            {"package_file", text_or_null(record.package_file)},
            {"package_sha256", text_or_null(record.package_sha256)},
            {"flow_name", text_or_null(record.flow_name)},
            {"flow_version", text_or_null(record.flow_version)},
            {"started", record.started},
            {"ended", text_or_null(record.ended)},
            {"seconds", seconds >= 0 ? json(seconds) : json(nullptr)},
            {"result", record.result},
            {"failed_step", text_or_null(record.failed_step)},
            {"failed_message", text_or_null(record.failed_message)},
            {"partitions", partitions},
            {"log_file", text_or_null(record.log_file)}};
}

// A field as CSV writes it: quoted when it holds a separator, a quote or a
// line end. A spreadsheet runs a cell that begins with = + - @ (or a tab or
// carriage return before one) as a formula: such text, which a manifest, a
// station name or a failure message can carry, gets a leading quote and
// stays text. No number this file writes begins with one of them.
std::string csv_field(std::string text) {
    // front() is undefined on an empty string, so that is tested first. The apostrophe goes in
    // before the test for quoting, so it ends up inside the quotes: =1,2 becomes '=1,2 and then
    // "'=1,2".
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
        text.insert(0, 1, '\'');
    }
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

std::string csv_line(const std::vector<std::string>& fields) {
    std::string line;
    for (const std::string& field : fields) line += (line.empty() ? "" : ",") + csv_field(field);
    return line + "\n";
}

// format must take exactly one double. The buffer holds 31 characters and the ending zero;
// snprintf cuts anything longer. 0.25 with %.4f gives 0.2500.
std::string number(double value, const char* format) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Empty for a negative value, which leaves the CSV cell blank; the tables wrap it in or_dash.
std::string seconds_text(double seconds) { return seconds >= 0 ? number(seconds, "%.3f") : std::string(); }

// Columns as wide as their widest cell, two spaces apart.
std::string table(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    std::string text;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // The width is at least the cell's size, so the subtraction cannot wrap. In a column 4
            // wide, a cell of 2 gets 4 - 2 + 2 = 4 spaces. The last cell gets none, so padding
            // never ends a line.
            if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
        }
        text += line + "\n";
    }
    return text;
}

std::string or_dash(const std::string& text) { return text.empty() ? "-" : text; }

}  // namespace

// The match is exact and case matters. On false, format keeps the value it had.
bool record_format_read(const std::string& text, record_format& format) {
    if (text == "table") {
        format = record_format::table;
    } else if (text == "csv") {
        format = record_format::csv;
    } else if (text == "json") {
        format = record_format::json;
    } else {
        return false;
    }
    return true;
}

// dump() without an indent writes no line breaks, and those inside strings come out escaped, so a
// record stays on one line whatever its failure message holds.
std::string record_json_line(const burn_record& record) { return record_object(record).dump() + "\n"; }

// With no records the JSON is an empty array, the CSV its header line, and the table its heading
// with a count of 0.
std::string records_text(const std::vector<burn_record>& records, record_format format) {
    if (format == record_format::json) {
        json all = json::array();
        for (const burn_record& record : records) all.push_back(record_object(record));
        return all.dump(2) + "\n";
    }
    if (format == record_format::csv) {
        // These 16 names must stay in step with the 16 values per record below; nothing checks
        // that the two lists agree.
        std::string text = csv_line({"id", "station", "port", "chip_id", "package_file", "package_sha256", "flow_name",
                                     "flow_version", "started", "ended", "seconds", "result", "failed_step",
                                     "failed_message", "partitions", "log_file"});
        for (const burn_record& r : records) {
            // name:bytes:digest:verified:seconds, one per partition, ';' between.
            std::string partitions;
            for (const partition_record& p : r.partitions) {
                // An empty digest still keeps its colons, so a partition boot of 4096 bytes
                // without one begins boot:4096:: and the later parts hold their place.
                partitions += (partitions.empty() ? "" : ";") + p.name + ":" + std::to_string(p.bytes) + ":" +
                              p.digest + ":" + p.verified + ":" + number(p.seconds, "%.3f");
            }
            text += csv_line({std::to_string(r.id), r.station, r.port, r.chip_id, r.package_file, r.package_sha256,
                              r.flow_name, r.flow_version, r.started, r.ended,
                              seconds_text(record_seconds(r.started, r.ended)), r.result, r.failed_step,
                              r.failed_message, partitions, r.log_file});
        }
        return text;
    }
    std::vector<std::vector<std::string>> rows = {
        {"STARTED (UTC)", "STATION", "PORT", "CHIP ID", "PACKAGE", "RESULT", "SECONDS", "FAILED STEP"}};
    for (const burn_record& r : records) {
        // Twelve characters of the package hash keep the column narrow. substr accepts shorter
        // text, and an empty hash ends as a dash.
        rows.push_back({r.started, r.station, r.port, or_dash(r.chip_id), or_dash(r.package_sha256.substr(0, 12)),
                        r.result, or_dash(seconds_text(record_seconds(r.started, r.ended))), or_dash(r.failed_step)});
    }
    return table(rows) + std::to_string(records.size()) + " record(s)\n";
}

std::string summaries_text(const std::vector<port_summary>& summaries, record_format format) {
    if (format == record_format::json) {
        json all = json::array();
        for (const port_summary& s : summaries) {
            all.push_back({{"station", s.station},
                           {"port", s.port},
                           {"boards", s.boards},
                           {"failures", s.failures},
                           {"failure_rate", s.failure_rate},
                           {"median_seconds", s.median_seconds >= 0 ? json(s.median_seconds) : json(nullptr)}});
        }
        return all.dump(2) + "\n";
    }
    if (format == record_format::csv) {
        std::string text = csv_line({"station", "port", "boards", "failures", "failure_rate", "median_seconds"});
        for (const port_summary& s : summaries) {
            // The rate is a fraction here and a percentage in the table: 1 failure in 8 boards is
            // 0.1250 here and 12.5% there.
            text += csv_line({s.station, s.port, std::to_string(s.boards), std::to_string(s.failures),
                              number(s.failure_rate, "%.4f"), seconds_text(s.median_seconds)});
        }
        return text;
    }
    std::vector<std::vector<std::string>> rows = {{"STATION", "PORT", "BOARDS", "FAILURES", "FAILURE RATE", "MEDIAN S"}};
    for (const port_summary& s : summaries) {
        rows.push_back({s.station, s.port, std::to_string(s.boards), std::to_string(s.failures),
                        number(100 * s.failure_rate, "%.1f%%"), or_dash(seconds_text(s.median_seconds))});
    }
    return table(rows);
}
