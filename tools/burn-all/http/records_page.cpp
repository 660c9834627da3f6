/*
 * Builds the records page as one string from input the caller has already filled: head and style,
 * a filter form set to the current filter, station and port summaries on a dashboard, then the
 * table of burns. It queries no store and keeps no state between calls. Text from the records goes
 * in through html_escape, either directly or by way of cell. The string is only appended to, so
 * the order of the statements is the order of the page.
 */
#include "records_page.h"

#include <cstdio>
#include <map>

namespace {

// The format must take exactly one double. Text longer than 31 characters is cut, not written past
// the buffer. With "%.1f %%", 92.5 gives "92.5 %".
std::string number(double value, const char* format) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Callers pass raw text, since escaping it beforehand would escape it twice. The class is escaped
// too because the burns table passes a record's own result string as the class.
std::string cell(const std::string& text, const char* cls = nullptr) {
    return std::string("<td") + (cls != nullptr ? " class=\"" + html_escape(cls) + "\"" : "") + ">" +
           html_escape(text) + "</td>";
}

// The zeros matter: the map creates an entry on first access and the loop adds to it straight
// away.
struct station_totals {
    long ports = 0;
    long boards = 0;
    long failures = 0;
};

constexpr char kHead[] = R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width">
<title>)";

// Closes the title element that kHead leaves open, so the title text must go between the two. The
// coloured cell classes are result values and must keep the same spelling.
constexpr char kStyle[] = R"(</title>
<style>
body{font-family:system-ui,sans-serif;margin:1rem;background:#111;color:#eee}
a{color:#8cf}h1{font-size:1.6rem;margin:.2rem 0 1rem}h2{font-size:1.2rem}
form{margin:0 0 1rem}input,select,button{font-size:1rem;margin-right:.5rem}
table{border-collapse:collapse;width:100%;font-size:.95rem}
th,td{padding:.25rem .5rem;border-bottom:1px solid #333;text-align:left;vertical-align:top}
td.ok{color:#4c4}td.failed,td.interrupted{color:#f55;font-weight:bold}td.running{color:#fc3}
.num{text-align:right}
</style></head><body>
)";

}  // namespace

// Works in a single pass, so the ampersands it writes are not escaped again. Both kinds of quote
// are replaced, which lets the result stand in either kind of quoted attribute.
std::string html_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Unsigned, so the bytes of multi-byte UTF-8 characters compare above 0x20 and pass unchanged;
    // as negative signed values they would become question marks. Tabs and line breaks do become
    // question marks.
    for (unsigned char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
        }
    }
    return out;
}

std::string records_page_html(const records_page_input& input) {
    const record_filter& filter = input.wanted.filter;
    std::string html = kHead + html_escape(input.title + " records") + kStyle;
    html += "<h1>" + html_escape(input.title) + " records</h1>\n";
    if (!input.dashboard) html += "<p><a href=\"/\">live page</a></p>\n";
    html += "<form method=\"get\" action=\"/records\">"
            "<label>chip id <input name=\"chip\" value=\"" + html_escape(filter.chip_id) + "\"></label>"
            "<label>port <input name=\"port\" size=\"8\" value=\"" + html_escape(filter.port) + "\"></label>"
            "<label>result <select name=\"result\">";
    // The empty entry stands for no filter on the result. The option equal to the wanted result is
    // preselected, so submitting the form again keeps it.
    for (const char* result : {"", "ok", "failed", "interrupted", "running"}) {
        html += std::string("<option") + (input.wanted.result == result ? " selected" : "") + ">" + result + "</option>";
    }
    html += "</select></label><button type=\"submit\">show</button></form>\n";

    if (input.dashboard) {
        // Folds the per-port rows into one total per station; each row counts as one port. The map
        // also sorts the stations by name.
        std::map<std::string, station_totals> stations;
        for (const port_summary& s : input.summary) {
            station_totals& totals = stations[s.station];
            ++totals.ports;
            totals.boards += s.boards;
            totals.failures += s.failures;
        }
        html += "<h2>Stations</h2>\n<table id=\"stations\"><tr><th>station</th><th class=\"num\">ports</th>"
                "<th class=\"num\">boards</th><th class=\"num\">failed</th><th class=\"num\">yield</th></tr>\n";
        for (const auto& [name, totals] : stations) {
            // The guard avoids dividing by zero, and the cell then shows a dash instead of a
            // yield. With 40 boards and 3 failures the yield is 92.5 %.
            const double yield = totals.boards > 0 ? 100.0 * static_cast<double>(totals.boards - totals.failures) /
                                                         static_cast<double>(totals.boards)
                                                   : 0;
            html += "<tr>" + cell(name) + cell(std::to_string(totals.ports), "num") +
                    cell(std::to_string(totals.boards), "num") + cell(std::to_string(totals.failures), "num") +
                    cell(totals.boards > 0 ? number(yield, "%.1f %%") : "-", "num") + "</tr>\n";
        }
        html += "</table>\n<h2>Ports</h2>\n<table id=\"ports\"><tr><th>station</th><th>port</th>"
                "<th class=\"num\">boards</th><th class=\"num\">failed</th><th class=\"num\">failure rate</th>"
                "<th class=\"num\">median s</th></tr>\n";
        for (const port_summary& s : input.summary) {
            // The failure rate is a fraction, so 0.075 is shown as 7.5 %. A negative median means
            // there is none and gives a dash.
            html += "<tr>" + cell(s.station) + cell(s.port) + cell(std::to_string(s.boards), "num") +
                    cell(std::to_string(s.failures), "num") + cell(number(100 * s.failure_rate, "%.1f %%"), "num") +
                    cell(s.median_seconds >= 0 ? number(s.median_seconds, "%.1f") : "-", "num") + "</tr>\n";
        }
        html += "</table>\n<h2>Burns</h2>\n";
    }

    html += "<table id=\"records\"><tr><th>started (UTC)</th><th>station</th><th>port</th><th>chip id</th>"
            "<th>result</th><th>failed step</th><th>message</th><th class=\"num\">s</th><th>log</th></tr>\n";
    // Walks backwards because the records arrive oldest first.
    for (auto record = input.records.rbegin(); record != input.records.rend(); ++record) {
        const double seconds = record_seconds(record->started, record->ended);
        // Calling an empty std::function would throw, so it is tested first. An empty link leaves
        // the log name as plain text.
        const std::string link = input.log_link ? input.log_link(*record) : "";
        // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole name is kept.
        const std::string shown_log = record->log_file.substr(record->log_file.rfind('/') + 1);
        html += "<tr>" + cell(record->started) + cell(record->station) + cell(record->port) + cell(record->chip_id) +
                cell(record->result, record->result.c_str()) + cell(record->failed_step) +
                cell(record->failed_message.substr(0, record->failed_message.find('\n'))) +
                cell(seconds >= 0 ? number(seconds, "%.1f") : "", "num") + "<td>" +
                (link.empty() ? html_escape(shown_log)
                              : "<a href=\"" + html_escape(link) + "\">" + html_escape(shown_log) + "</a>") +
                "</td></tr>\n";
    }
    html += "</table>\n<p>" + std::to_string(input.records.size()) + " record(s) shown, newest first.</p>\n</body></html>\n";
    return html;
}
