// The page's pieces without a server: what it reads from requests itself,
// the view it sends, the records page's escaping, and the feed's waits.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "burn_report.h"
#include "page_feed.h"
#include "page_requests.h"
#include "records_page.h"
#include "station_view.h"

namespace {

using nlohmann::json;

// The table sets what counts as a log's name: a plain file name that ends in .log and has
// something before it. A leading dot is refused even with the right ending, as in "..log" and
// ".hidden.log". So are a slash, a percent sign and a trailing newline, so that a name cannot lead
// out of the logs folder.
TEST(PageRequests, LogNames) {
    const struct {
        const char* name;
        bool valid;
    } cases[] = {
        {"1-1.log", true},
        {"20261217T101112Z_1-2.3_c0ffee12.log", true},
        {"../burn-records.sqlite", false},
        {"..log", false},
        {".hidden.log", false},
        {"a/b.log", false},
        {"a%2fb.log", false},
        {"1-1.log/", false},
        {"burn-records.sqlite", false},
        {".log", false},
        {"x.log\n", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(page_log_name_valid(c.name), c.valid) << c.name;
    // kLogNameMax counts the suffix too: the four characters of ".log" bring this name exactly to
    // the limit, and one more letter is refused.
    EXPECT_TRUE(page_log_name_valid(std::string(kLogNameMax - 4, 'a') + ".log"));
    EXPECT_FALSE(page_log_name_valid(std::string(kLogNameMax - 3, 'a') + ".log"));
    // The length 7 is given by hand because a C string would end at the zero byte, and the name
    // under test would be just "a".
    EXPECT_FALSE(page_log_name_valid(std::string_view("a\0b.log", 7)));
}

// A bare port means loopback, and port 0 is accepted. An IPv6 host needs brackets, which are taken
// off the host given back; without them "::1:80" does not say where the port starts.
TEST(PageRequests, ListenAddresses) {
    const struct {
        const char* text;
        bool valid;
        const char* host;
        int port;
    } cases[] = {
        {"8080", true, "127.0.0.1", 8080},
        {"0", true, "127.0.0.1", 0},
        {"0.0.0.0:80", true, "0.0.0.0", 80},
        {"localhost:65535", true, "localhost", 65535},
        {"[::1]:9000", true, "::1", 9000},
        {"65536", false, "", 0},
        {"-1", false, "", 0},
        {":80", false, "", 0},
        {"host:", false, "", 0},
        {"::1:80", false, "", 0},
        {"[::1]", false, "", 0},
        {"[]:80", false, "", 0},
        {"a b:80", false, "", 0},
        {"8080x", false, "", 0},
        {"", false, "", 0},
    };
    for (const auto& c : cases) {
        std::string host, error;
        // Starting from -1 shows that the port was really written: with a start of 0, the case "0"
        // would pass even if the call left it alone.
        int port = -1;
        EXPECT_EQ(page_listen_address(c.text, host, port, error), c.valid) << c.text << ": " << error;
        if (c.valid) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        } else {
            EXPECT_FALSE(error.empty()) << c.text;
        }
    }
}

// The chip is brought to one form, so "0xC0FFEE" becomes "c0ffee", and a plain date becomes the
// first instant of that day in UTC. Empty values mean no filter, as an unfilled form field sends
// them, while an unknown name such as "id" refuses the whole request.
TEST(PageRequests, RecordFilters) {
    const struct {
        std::multimap<std::string, std::string> parameters;
        bool valid;
        const char* chip;
        const char* result;
        bool failed;
        const char* since;
        int limit;
    } cases[] = {
        {{}, true, "", "", false, "", kRecordsShownDefault},
        {{{"chip", "0xC0FFEE"}, {"port", "1-2.3"}}, true, "c0ffee", "", false, "", kRecordsShownDefault},
        {{{"result", "interrupted"}}, true, "", "interrupted", true, "", kRecordsShownDefault},
        {{{"result", "ok"}, {"limit", "5"}}, true, "", "ok", false, "", 5},
        {{{"since", "2026-05-04"}}, true, "", "", false, "2026-05-04T00:00:00.000Z", kRecordsShownDefault},
        {{{"chip", ""}, {"port", ""}}, true, "", "", false, "", kRecordsShownDefault},
        {{{"chip", "xyz"}}, false, "", "", false, "", 0},
        {{{"port", "../1-1"}}, false, "", "", false, "", 0},
        {{{"result", "FAILED"}}, false, "", "", false, "", 0},
        {{{"since", "yesterday"}}, false, "", "", false, "", 0},
        {{{"limit", "0"}}, false, "", "", false, "", 0},
        {{{"limit", "1001"}}, false, "", "", false, "", 0},
        {{{"limit", "5x"}}, false, "", "", false, "", 0},
        {{{"id", "1"}}, false, "", "", false, "", 0},
    };
    for (const auto& c : cases) {
        records_request request;
        std::string error;
        const bool valid = page_records_request(c.parameters, request, error);
        std::string shown;
        // Failure messages show the case as a query; the multimap sorts by name, so the "ok" case
        // reads "limit=5&result=ok&".
        for (const auto& [name, value] : c.parameters) shown += name + "=" + value + "&";
        EXPECT_EQ(valid, c.valid) << shown << ": " << error;
        // The fields of a refused request are not compared. The second half of the condition keeps
        // one wrong refusal from adding a string of follow-on failures.
        if (!c.valid || !valid) continue;
        EXPECT_EQ(request.filter.chip_id, c.chip) << shown;
        EXPECT_EQ(request.result, c.result) << shown;
        // Asking for "interrupted" also sets the failed filter, while asking for "ok" leaves it
        // off.
        EXPECT_EQ(request.filter.failed, c.failed) << shown;
        EXPECT_EQ(request.filter.since, c.since) << shown;
        EXPECT_EQ(request.limit, c.limit) << shown;
    }
}

// The counts at the top come from the ports; text from a board's output is
// made fit for JSON whatever its bytes.
TEST(StationView, CountsAndCleanText) {
    station_view view;
    // The hourly rate counts from the first burn and not from the start: 3720 s less 120 s is one
    // hour, so 7 burns give 7.0. Over the whole uptime it would be about 6.8.
    view.uptime = 3600 + 120;
    view.first_burn = 120;
    for (int i = 0; i < 4; ++i) {
        port_view p;
        p.port = "1-" + std::to_string(i + 1);
        // Three ports with 2 good burns and one with a single failure give 6 burned, 1 failed and
        // a yield of 600/7, about 85.7 percent.
        p.state = i == 3 ? "failed" : "ok";
        p.ok = i == 3 ? 0 : 2;
        p.failed = i == 3 ? 1 : 0;
        view.ports.push_back(p);
    }
    // Three bytes here are unfit: 0xff is not valid UTF-8, and 0x01 and the newline are control
    // characters. A question mark replaces each one, so the rest of the text keeps its place.
    view.ports[3].message = std::string("bad \xff\x01 byte\n", 12);
    const json out = json::parse(station_view_json(view));
    EXPECT_EQ(out["counts"]["burned"], 6);
    EXPECT_EQ(out["counts"]["failed"], 1);
    EXPECT_NEAR(out["counts"]["yield"].get<double>(), 600.0 / 7, 1e-9);
    EXPECT_NEAR(out["counts"]["per_hour"].get<double>(), 7.0, 1e-9);
    EXPECT_EQ(out["ports"][3]["message"], "bad ?? byte?");
    EXPECT_EQ(out["ports"].size(), 4u);
}

// A tile shows the bytes of the transfer the table shows, only while its
// step runs; a station's tile counts the port's shift, as the end-of-shift
// summary does, where a single run counts its one burn.
TEST(StationView, TransferBytesAndShiftCounts) {
    board b;
    b.port = "1-1";
    b.state = board_state::running;
    b.started = 5;
    b.burns_ok = 3;
    b.burns_failed = 2;
    b.burns_interrupted = 1;
    burn_record record;
    flow_progress_read(b.progress, "MSG[BURN][10/14] partition boot: 'update' 'partition'");
    // A rate needs two reports: 8388608 bytes between 10.0 and 10.5 give 16777216 bytes a second.
    burn_report_line(record, b.progress, "progress\tboot\twrite\t0\t16777216", 10.0);
    burn_report_line(record, b.progress, "progress\tboot\twrite\t8388608\t16777216", 10.5);
    // The last argument asks for the port's shift counts, 3, 2 and 1. The elapsed time is the
    // given now less the start: 11 - 5 = 6.
    port_view view = port_view_of(b, 11.0, true);
    EXPECT_EQ(view.transfer, "boot");
    EXPECT_EQ(view.phase, "write");
    EXPECT_EQ(view.bytes_done, 8388608u);
    EXPECT_EQ(view.bytes_total, 16777216u);
    EXPECT_NEAR(view.rate, 8388608 / 0.5, 1);
    EXPECT_DOUBLE_EQ(view.elapsed, 6.0);
    EXPECT_EQ(view.ok, 3);
    EXPECT_EQ(view.failed, 2);
    EXPECT_EQ(view.interrupted, 1);
    station_view station;
    station.ports = {view};
    const json out = json::parse(station_view_json(station));
    EXPECT_EQ(out["ports"][0]["transfer"], "boot");
    EXPECT_EQ(out["ports"][0]["phase"], "write");
    EXPECT_EQ(out["ports"][0]["bytes_done"], 8388608);
    EXPECT_EQ(out["counts"]["burned"], 3);
    EXPECT_EQ(out["counts"]["failed"], 2);
    EXPECT_EQ(out["counts"]["interrupted"], 1);
    // The interrupted burn is left out of the yield: 3 of 3 + 2 is 60 percent, where counting it
    // would give 50.
    EXPECT_NEAR(out["counts"]["yield"].get<double>(), 60.0, 1e-9);

    // The read back of the same partition: its own bytes, its own rate.
    flow_progress_read(b.progress, "MSG[BURN][11/14] verify boot: 'update' 'mread'");
    burn_report_line(record, b.progress, "progress\tboot\tread\t4096\t16777216", 12.0);
    view = port_view_of(b, 12.0, true);
    EXPECT_EQ(view.phase, "read");
    EXPECT_EQ(view.bytes_done, 4096u);
    // The read has had one report so far, so there is no rate yet; the speed of the write must not
    // be carried over.
    EXPECT_EQ(view.rate, 0);

    // Another step, or the burn over: no bytes.
    flow_progress_read(b.progress, "MSG[BURN][14/14] reset: 'update' 'reset'");
    view = port_view_of(b, 13.0, true);
    EXPECT_EQ(view.transfer, "");
    EXPECT_EQ(view.bytes_total, 0u);
    // The step goes back to the verify whose bytes were shown before, so that the failed state
    // alone must be what hides them.
    flow_progress_read(b.progress, "MSG[BURN][11/14] verify boot: 'update' 'mread'");
    b.state = board_state::failed;
    b.ended = 14;
    // The elapsed time stops at the end of the burn: 14 - 5 = 9, although now is 20. With the last
    // argument false the counts come from this one burn's state, not from the 3, 2 and 1 still in
    // the board.
    view = port_view_of(b, 20.0, false);
    EXPECT_EQ(view.bytes_total, 0u);
    EXPECT_DOUBLE_EQ(view.elapsed, 9.0);
    EXPECT_EQ(view.ok, 0);
    EXPECT_EQ(view.failed, 1);
    EXPECT_EQ(view.interrupted, 0);
}

TEST(RecordsPage, EscapesEveryValue) {
    records_page_input input;
    input.title = "<station>";
    burn_record record;
    record.station = "s\"1";
    record.port = "1-1";
    // The quote would close an HTML attribute and add a handler of its own if it went out
    // unescaped.
    record.result = "failed\" onmouseover=\"x";
    record.failed_message = "<script>alert(1)</script>\nsecond line";
    record.log_file = "/logs/1-1.log";
    input.records.push_back(record);
    input.log_link = [](const burn_record&) { return std::string("/logs/1-1.log"); };
    const std::string html = records_page_html(input);
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    EXPECT_EQ(html.find("<station>"), std::string::npos);
    EXPECT_EQ(html.find("\" onmouseover"), std::string::npos);
    // The message is cut to its first line on the page.
    EXPECT_EQ(html.find("second line"), std::string::npos);
    // The escaped text must be there, so dropping the value altogether would not pass. The link
    // shows just the last part of the log's path.
    EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(html.find("<a href=\"/logs/1-1.log\">1-1.log</a>"), std::string::npos);
}

// A viewer waiting for a change wakes at the publish, skips to the latest
// view, and a closed feed ends every wait at once (with the last view).
TEST(PageFeed, WaitsForNewerAndEndsOnClose) {
    page_feed feed;
    uint64_t version = 0;
    // Before the first publish there is no view, and the version is 0; the three publishes below
    // bring it to 3.
    EXPECT_EQ(feed.latest(version), nullptr);
    EXPECT_EQ(version, 0u);
    std::thread publisher([&] {
        for (int i = 0; i < 3; ++i) {
            station_view view;
            view.station = "v" + std::to_string(i);
            feed.publish(view);
        }
    });
    std::shared_ptr<const station_view> seen;
    uint64_t last = 0;
    // This takes one to three turns, as a slow viewer may find several publishes done and get the
    // latest of them. The version must grow on each turn.
    while (last < 3) {
        // With a timeout of an hour, a lost wake-up shows as a hang and cannot pass as an ordinary
        // timeout.
        seen = feed.wait_newer(last, std::chrono::hours(1), version);
        ASSERT_NE(seen, nullptr);
        ASSERT_GT(version, last);
        last = version;
    }
    publisher.join();
    EXPECT_EQ(seen->station, "v2");
    // The close may come before the wait or during it. Both orders must give back the last view
    // with its version unchanged.
    std::thread closer([&] { feed.close(); });
    EXPECT_EQ(feed.wait_newer(last, std::chrono::hours(1), version)->station, "v2");
    EXPECT_EQ(version, last);
    EXPECT_FALSE(feed.pause(std::chrono::hours(1)));
    EXPECT_TRUE(feed.closed());
    closer.join();
}

}  // namespace
