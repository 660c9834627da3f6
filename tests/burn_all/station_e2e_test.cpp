// A station's shift with the real programs: burn-all --station watches the
// virtual chip's ports while the test plugs boards in and pulls them out as
// each burn ends (the events the test waits for are the station's own table
// rows, never a fixed time). Every board is burned once and holds its
// images, a failed board left in place is not burned again, the same chip
// back on its port is not burned again, and the records and the summary
// agree, over both stores.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "burn_e2e_fixture.h"
#include "driver_process.h"
#include "records_test_support.h"
#include "build_tree.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using vchip_test::RunResult;

const std::vector<std::string> kPorts = {"1-1", "1-2", "2-1.3", "2-1.4"};

// A port's row of the station's table, as printed on each change.
struct Row {
    int ok = 0;
    int failed = 0;
    std::string result;  // waiting, running, ok, FAILED
};

std::vector<Row> Rows(const std::string& out, const std::string& port) {
    static const std::regex row("(\\S+) +\\S+ +.+? +\\S+ +(\\d+) +(\\d+)  (waiting|running|ok|FAILED)");
    std::vector<Row> rows;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (!std::regex_search(line, match, row) || match.position(0) != 0 || match[1] != port) continue;
        rows.push_back({std::stoi(match[2]), std::stoi(match[3]), match[4]});
    }
    return rows;
}

// Chip ids of 12 hex bytes, one per board, in page 1 at bytes 20 to 31.
std::string ChipId(int chip) {
    char text[32];
    std::snprintf(text, sizeof text, "5eed%020x", 0x1000 + chip);
    return text;
}
json Page(const std::string& id) { return {{"1", std::string(40, '0') + id + std::string(64, '0')}}; }

class Station : public burn_all_test::BurnAll, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        BurnAll::SetUp();
        if (HasFatalFailure()) return;
        where_ = (fs::path(Dir()) / "logs/burn-records.sqlite").string();
        if (GetParam() == "postgresql") {
            std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
            std::string why;
            where_ = records_test::NewDatabase("station_" + name, why);
            if (where_.empty()) GTEST_SKIP() << why;
        }
    }

    // A board that waits off the bus for the test to plug it in.
    json OffBoard(int chip, const std::string& port) {
        json board = Board(port);
        board["plugged"] = false;
        board["pages"] = Page(ChipId(chip));
        return board;
    }

    void Vchip(const std::string& command, int chip) {
        const RunResult run =
            Run({vchip_test::VchipBinary(), command, "--dir", StateDir(), "--chip", std::to_string(chip)});
        ASSERT_EQ(run.status, 0) << command << " " << chip << ": " << run.err;
    }

    // burn-all --station in the chips' environment, in the background.
    burn_all_test::DriverProcess StartStation(const std::vector<std::string>& arguments) {
        std::vector<std::string> args = {BURN_ALL_BINARY, "--station", "--pkgburner", (app_ / "pkgburner").string(),
                                         "--logs", (fs::path(Dir()) / "logs").string(), "--records", where_};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<std::string> environment;
        const std::vector<std::string> chips = Environment();
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string line = *entry;
            const std::string name = line.substr(0, line.find('=') + 1);
            bool replaced = false;
            for (const std::string& chip_line : chips) replaced = replaced || chip_line.rfind(name, 0) == 0;
            if (!replaced) environment.push_back(line);
        }
        environment.insert(environment.end(), chips.begin(), chips.end());
        return burn_all_test::Spawn(args, environment, fs::path(Dir()) / "station");
    }

    // Waits until `done` holds for the station's output; false when the
    // station ended first or it hangs.
    template <typename Done>
    bool WaitFor(burn_all_test::DriverProcess& station, Done done) {
        const auto end = std::chrono::steady_clock::now() + burn_all_test::kHangGuard;
        while (std::chrono::steady_clock::now() < end) {
            if (done(station.Out())) return true;
            if (!burn_all_test::Alive(station.pid)) return done(station.Out());
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    json Records() {
        const RunResult query = Run({BURN_ALL_BINARY, "records", "--records", where_, "--format", "json"});
        EXPECT_EQ(query.status, 0) << query.err;
        return json::parse(query.out, nullptr, false);
    }

    std::string PackageSha256() {
        const RunResult sum =
            Run({"/bin/sh", "-c", "sha256sum < \"$0\"", (app_ / "pkgburner_config/flowpack.zrv").string()});
        return sum.out.substr(0, 64);
    }

    std::string where_;
};

// Four ports, twelve boards plugged in over time, three per port, each as the
// last one on its port has been burned and pulled out; the first board on
// the fourth port fails and stays in place while the other ports burn all
// theirs. --boards 13 ends the shift: a board burned twice would leave
// another unburned.
TEST_P(Station, TwelveBoardsOnFourPortsEachBurnedOnce) {
    SetTranscriptDataCap(64);
    constexpr int kFaulty = 12;
    std::vector<json> chips;
    for (int chip = 0; chip < 12; ++chip) chips.push_back(OffBoard(chip, kPorts[chip % 4]));
    json faulty = OffBoard(kFaulty, kPorts[3]);
    faulty["faults"] = json::array({{{"kind", "wrong_ack"}, {"request", 0x32}, {"text", "ERR!"}, {"count", -1}}});
    chips.push_back(faulty);
    StartChips(chips);

    burn_all_test::DriverProcess station = StartStation({"--boards", "13", "--station-name", "line-7"});
    // Each port's boards in the order they are plugged in.
    std::vector<std::vector<int>> queue = {{0, 4, 8}, {1, 5, 9}, {2, 6, 10}, {kFaulty, 3, 7, 11}};
    std::vector<std::size_t> next(4, 0);
    for (std::size_t port = 0; port < 4; ++port) Vchip("plug", queue[port][0]);
    const auto ended = [&](const std::string& out, int port) {
        const std::vector<Row> rows = Rows(out, kPorts[port]);
        return rows.empty() ? 0 : rows.back().ok + rows.back().failed;
    };
    while (true) {
        bool all_done = true;
        for (std::size_t port = 0; port < 4; ++port) all_done = all_done && next[port] == queue[port].size();
        if (all_done) break;
        // A port whose board has been burned, unless it is the failed board,
        // which stays until the other ports are through.
        const auto due = [&](const std::string& text, std::size_t port) {
            if (next[port] == queue[port].size() || ended(text, static_cast<int>(port)) <= static_cast<int>(next[port])) {
                return false;
            }
            const bool others_done = next[0] == 3 && next[1] == 3 && next[2] == 3;
            return queue[port][next[port]] != kFaulty || others_done;
        };
        std::string out;
        ASSERT_TRUE(WaitFor(station, [&](const std::string& text) {
            out = text;
            for (std::size_t port = 0; port < 4; ++port)
                if (due(text, port)) return true;
            return false;
        })) << station.Out() << station.Err();
        for (std::size_t port = 0; port < 4; ++port) {
            if (!due(out, port)) continue;
            Vchip("unplug", queue[port][next[port]]);
            ++next[port];
            if (next[port] < queue[port].size()) Vchip("plug", queue[port][next[port]]);
        }
    }
    ASSERT_TRUE(station.Wait());
    const std::string out = station.Out();
    EXPECT_EQ(station.status, 1) << out << station.Err();
    EXPECT_NE(out.find("burn-all: station: 13 burn(s) on 4 port(s): 12 ok, 1 failed, 0 interrupted\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("failed: 2-1.4: 1 burn(s), the last at step partition boot: ERR:write data to media failed"),
              std::string::npos)
        << out;
    for (int chip = 0; chip < 12; ++chip) ExpectBurned(chip);

    // One record per burn, of the right chip, port and package, naming the
    // burn's own log; per port the records count what the summary counts.
    const json records = Records();
    ASSERT_EQ(records.size(), 13u) << records.dump();
    const std::string sha = PackageSha256();
    std::map<std::string, std::map<std::string, int>> counted;
    std::map<std::string, int> burns_of_chip;
    for (const json& r : records) {
        SCOPED_TRACE(r.dump());
        const std::string chip_id = r["chip_id"].is_string() ? r["chip_id"].get<std::string>() : "";
        ++burns_of_chip[chip_id];
        ++counted[r["port"]][r["result"]];
        int chip = -1;
        for (int c = 0; c <= kFaulty; ++c) chip = ChipId(c) == chip_id ? c : chip;
        ASSERT_GE(chip, 0);
        EXPECT_EQ(r["port"], kPorts[chip == kFaulty ? 3 : chip % 4]);
        EXPECT_EQ(r["result"], chip == kFaulty ? "failed" : "ok");
        EXPECT_EQ(r["station"], "line-7");
        EXPECT_EQ(r["package_sha256"], sha);
        const fs::path log = r["log_file"].get<std::string>();
        EXPECT_TRUE(fs::exists(log));
        EXPECT_TRUE(std::regex_match(log.filename().string(),
                                     std::regex("[0-9]{8}T[0-9]{6}\\.[0-9]{3}Z_" +
                                                std::regex_replace(r["port"].get<std::string>(), std::regex("\\."), "\\.") +
                                                "_" + chip_id + "\\.log")));
    }
    for (int chip = 0; chip <= kFaulty; ++chip) EXPECT_EQ(burns_of_chip[ChipId(chip)], 1) << "chip " << chip;
    for (int port = 0; port < 4; ++port) {
        const int ok = counted[kPorts[port]]["ok"];
        const int failed = counted[kPorts[port]]["failed"];
        EXPECT_TRUE(std::regex_search(out, std::regex("\n" + std::regex_replace(kPorts[port], std::regex("\\."), "\\.") +
                                                      " +" + std::to_string(ok) + " +" + std::to_string(failed) +
                                                      " +0\n")))
            << kPorts[port] << " " << ok << "/" << failed << "\n" << out;
    }
    // One log per burn, and one row per port in the table.
    int logs = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(Dir()) / "logs")) logs += entry.path().extension() == ".log";
    EXPECT_EQ(logs, 13);
}

// The same chip back on its port after an ok burn (as a board reset into its
// boot ROM comes back) is not burned again; once it has left and another
// chip arrives, that one is. SIGTERM then ends the shift.
TEST_P(Station, SameChipBackIsNotBurnedAgain) {
    SetTranscriptDataCap(64);
    StartChips({OffBoard(0, "1-1"), OffBoard(1, "1-1")});
    burn_all_test::DriverProcess station = StartStation({"--port", "1-1"});
    const auto last = [](const std::string& out) {
        const std::vector<Row> rows = Rows(out, "1-1");
        return rows.empty() ? Row{} : rows.back();
    };
    Vchip("plug", 0);
    ASSERT_TRUE(WaitFor(station, [&](const std::string& out) { return last(out).ok == 1; })) << station.Out();
    Vchip("unplug", 0);
    ASSERT_TRUE(WaitFor(station, [&](const std::string& out) { return last(out).result == "waiting"; }))
        << station.Out();
    const std::size_t before = Rows(station.Out(), "1-1").size();
    Vchip("plug", 0);
    // Its chip id read, it is held as the board just burned.
    ASSERT_TRUE(WaitFor(station, [&](const std::string& out) { return Rows(out, "1-1").size() > before; }))
        << station.Out();
    const Row back = Rows(station.Out(), "1-1")[before];
    EXPECT_EQ(back.result, "ok") << station.Out();
    EXPECT_EQ(back.ok, 1);
    Vchip("unplug", 0);
    Vchip("plug", 1);
    ASSERT_TRUE(WaitFor(station, [&](const std::string& out) { return last(out).ok == 2; })) << station.Out();
    ::kill(station.pid, SIGTERM);
    ASSERT_TRUE(station.Wait());
    EXPECT_EQ(station.status, 143) << station.Out() << station.Err();
    EXPECT_NE(station.Out().find("burn-all: station: 2 burn(s) on 1 port(s): 2 ok, 0 failed, 0 interrupted\n"),
              std::string::npos)
        << station.Out();
    const json records = Records();
    ASSERT_EQ(records.size(), 2u) << records.dump();
    EXPECT_EQ(records[0]["chip_id"], ChipId(0));
    EXPECT_EQ(records[1]["chip_id"], ChipId(1));
    ExpectBurned(1);
}

INSTANTIATE_TEST_SUITE_P(Stores, Station, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
