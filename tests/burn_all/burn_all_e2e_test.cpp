// Whole burns of several virtual boards at once: the real burn-all starts the
// real pkgburner (burn flow of flows/burn, package made by `flowpack burn`)
// once per USB port, and each burn drives the real update, restricted to its
// port, from the boot ROM through BL2 and the TPL bootloader.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "test_bytes.h"
#include "test_files.h"
#include "vchip_harness.h"

#include "burn_e2e_fixture.h"
#include "build_tree.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vchip_test::RunResult;
using burn_all_test::BurnAll;

const std::vector<std::string> kPorts = {"1-1", "1-2", "2-1.3", "2-1.4"};

// Four boards on four ports, two of them plugged in later: all burned at once,
// each only by its own burn.
TEST_F(BurnAll, FourBoardsAtOnceEachOnlyByItsOwnBurn) {
    SetTranscriptDataCap(64);
    StartChips({Board(kPorts[0]), Board(kPorts[1], 400), Board(kPorts[2]), Board(kPorts[3], 900)});
    const RunResult run = BurnAllRun({"--boards", "4", "--wait", "20"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("burn-all: 4 board(s): 4 ok, 0 failed\n"), std::string::npos) << run.out;

    for (int chip = 0; chip < 4; ++chip) {
        SCOPED_TRACE("chip on port " + kPorts[chip]);
        ExpectBurned(chip);
        // One burn's traffic, from the ROM through BL2 to the TPL: BL2 run
        // once, its three FIP pieces served once, each command sent once.
        const ChipTraffic traffic = Traffic(chip);
        EXPECT_EQ(traffic.stages, (std::vector<std::string>{"00", "08", "04"}));
        EXPECT_EQ(traffic.bl2_runs, 1);
        EXPECT_EQ(ChipStatus(chip)["conversations"]["bl2_downloads"].size(), 3u);
        EXPECT_EQ(ChipStatus(chip)["stage"], "tpl");
        const auto count = [&](const std::string& prefix) {
            return std::count_if(traffic.commands.begin(), traffic.commands.end(),
                                 [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
        };
        EXPECT_EQ(count("disk_initial 0"), 1);
        EXPECT_EQ(count("download store boot "), 1);
        EXPECT_EQ(count("download store system "), 1);
        EXPECT_EQ(count("upload store boot "), 1);
        EXPECT_EQ(count("upload store system "), 1);
        // Its log holds one burn, of this port.
        const std::string log = Log(kPorts[chip]);
        EXPECT_NE(log.find("=== burn-all: port " + kPorts[chip] + ", "), std::string::npos) << log;
        const std::regex burns("MSG\\[BURN\\]burn of 2 partition\\(s\\)");
        EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), burns), std::sregex_iterator()), 1);
        EXPECT_NE(log.find("Burn done: 2 partition(s)"), std::string::npos) << log;
        EXPECT_TRUE(std::regex_search(run.out, std::regex("\n" + std::regex_replace(kPorts[chip], std::regex("\\."), "\\.") +
                                                          " +TPL +verify system +11/11 +ok\n")))
            << run.out;
    }
    // The rows printed while partitions are written and read back show their
    // bytes, as the flows report them on their pipes.
    EXPECT_TRUE(std::regex_search(run.out, std::regex("\n[-.0-9]+ +TPL +(partition|verify) (boot|system) +[0-9]+/11 +"
                                                      "running  (boot|system) [0-9.]+/[0-9.]+ KiB")))
        << run.out;
}

// A board whose bootloader refuses every media block fails at its partition
// step; the three others burn.
TEST_F(BurnAll, AFaultyBoardFailsAlone) {
    SetTranscriptDataCap(64);
    json faulty = Board(kPorts[2]);
    faulty["faults"] = json::array({{{"kind", "wrong_ack"}, {"request", 0x32}, {"text", "ERR!"}, {"count", -1}}});
    StartChips({Board(kPorts[0]), Board(kPorts[1]), faulty, Board(kPorts[3])});
    const RunResult run = BurnAllRun({"--port", kPorts[0], "--port", kPorts[1], "--port", kPorts[2], "--port",
                                      kPorts[3], "--wait", "10"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("burn-all: 4 board(s): 3 ok, 1 failed\n"), std::string::npos) << run.out;
    // The reason is what update printed, not only its status.
    EXPECT_NE(run.out.find("failed: 2-1.3 at step partition boot: ERR:write data to media failed (update partition "
                           "exited with status "),
              std::string::npos)
        << run.out;
    for (int chip : {0, 1, 3}) ExpectBurned(chip);
    EXPECT_NE(Log("2-1.3").find("ERR[BURN]burn failed at step: partition boot"), std::string::npos);
}

// The list: each board in boot mode with its port, the stage that answers,
// its bus and device number and, in the boot ROM, its chip id; a device of
// another kind is left out, and a list that finds nothing fails.
TEST_F(BurnAll, ListsTheBoardsOnTheirPorts) {
    json rom = Board("1-1");
    rom["devnum"] = 5;
    // Page 1, 64 bytes: the chip id at bytes 20 to 31.
    rom["pages"] = {{"1", "00000000270000000000000000000000000000001122334455667788990011aa" + std::string(64, '0')}};
    json bl2 = Board("1-2");
    bl2["devnum"] = 7;
    bl2["stage"] = "bl2";
    json tpl = Board("2-1.3");
    tpl["devnum"] = 3;
    tpl["stage"] = "tpl";
    json other = Board("2-1.4");
    other["vendor"] = "0x1d6b";
    StartChips({rom, bl2, tpl, other});
    for (const std::vector<std::string>& command : {std::vector<std::string>{"--list"}, {"list"}}) {
        const RunResult run = BurnAllRun(command);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(run.out,
                  "PORT         STAGE BUS  DEVICE CHIP ID\n"
                  "1-1          ROM   001  005    0x1122334455667788990011aa\n"
                  "1-2          BL2   001  007    -\n"
                  "2-1.3        TPL   002  003    -\n")
            << run.err;
    }
    // Nothing burned, nothing logged.
    EXPECT_EQ(ChipStatus(0)["stage"], "rom");
    EXPECT_FALSE(fs::exists(fs::path(Dir()) / "logs"));

    const RunResult none = BurnAllRun({"--list", "--port", "2-1.4"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_NE(none.err.find("burn-all: no board in USB boot mode (5a3c:c003) under "), std::string::npos) << none.err;
}

// A board pulled out mid-burn, and the same port asked for twice: each fails
// alone and nothing waits for ever.
TEST_F(BurnAll, UnpluggedBoardAndPortAskedTwice) {
    SetTranscriptDataCap(64);
    json pulled = Board("1-2");
    pulled["faults"] = json::array({{{"kind", "vanish"}, {"after", 30}}});
    StartChips({Board("1-1"), pulled});
    const RunResult run = BurnAllRun({"--port", "1-1", "--port", "1-2", "--port", "1-1", "--wait", "10"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("burn-all: 3 board(s): 1 ok, 2 failed\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("failed: 1-1: port 1-1 is asked for twice: one burn per port at a time\n"),
              std::string::npos)
        << run.out;
    EXPECT_TRUE(std::regex_search(run.out, std::regex("\nfailed: 1-2 at step [a-zA-Z0-9_ ]+: .+pkgburner exit status 207\\)\n")))
        << run.out;
    ExpectBurned(0);
    EXPECT_FALSE(fs::exists(fs::path(StateDir()) / "sysfs/bus/usb/devices/1-2"));
}

// Each burn's record, from what the real flow reported on its pipe: the chip
// id read in the boot ROM (asked again when the link failed the first read),
// the flow, the partitions with their digests, the package's SHA-256; and the
// per-port summary agrees.
TEST_F(BurnAll, RecordsNameEachChipAndWhatItGot) {
    std::vector<json> boards = {Board("1-1"), Board("1-2")};
    std::vector<std::string> ids;
    for (int chip = 0; chip < 2; ++chip) {
        const std::string id = "00112233445566778899aa0" + std::to_string(chip);
        boards[chip]["pages"] = {{"1", std::string(40, '0') + id + std::string(64, '0')}};
        ids.push_back(id);
    }
    // The first read of the chip-information page fails on the link.
    boards[1]["faults"] = json::array({{{"kind", "control_error"}, {"request", "0x40"}, {"occurrence", 1}, {"errno", "EIO"}}});
    StartChips(boards);
    const RunResult run = BurnAllRun({"--port", "1-1", "--port", "1-2", "--wait", "10", "--station-name", "line-1"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const RunResult sum = Run({"/bin/sh", "-c", "sha256sum < \"$0\"", (app_ / "pkgburner_config/flowpack.zrv").string()});
    const std::string sha = sum.out.substr(0, 64);
    const RunResult query = Run({BURN_ALL_BINARY, "records", "--logs", (fs::path(Dir()) / "logs").string(), "--format", "json"});
    ASSERT_EQ(query.status, 0) << query.err;
    const json records = json::parse(query.out);
    ASSERT_EQ(records.size(), 2u) << query.out;
    for (const json& r : records) {
        const int chip = r["port"] == "1-1" ? 0 : 1;
        SCOPED_TRACE(r.dump());
        ExpectBurned(chip);
        EXPECT_EQ(r["station"], "line-1");
        EXPECT_EQ(r["chip_id"], ids[chip]);
        EXPECT_EQ(r["result"], "ok");
        EXPECT_EQ(r["flow_name"], "burn");
        EXPECT_EQ(r["package_sha256"], sha);
        ASSERT_EQ(r["partitions"].size(), 2u);
        EXPECT_EQ(r["partitions"][0]["name"], "boot");
        EXPECT_EQ(r["partitions"][0]["bytes"], boot_.size());
        EXPECT_EQ(r["partitions"][0]["verified"], "yes");
        EXPECT_TRUE(std::regex_match(r["partitions"][0]["digest"].get<std::string>(), std::regex("crc:0x[0-9a-f]{8}")));
        EXPECT_EQ(r["partitions"][1]["name"], "system");
        EXPECT_EQ(r["partitions"][1]["verified"], "yes");
    }
    const RunResult summary = Run({BURN_ALL_BINARY, "records", "--logs", (fs::path(Dir()) / "logs").string(), "--summary",
                                   "--format", "csv"});
    EXPECT_NE(summary.out.find("line-1,1-1,1,0,0.0000,"), std::string::npos) << summary.out;
    EXPECT_NE(summary.out.find("line-1,1-2,1,0,0.0000,"), std::string::npos) << summary.out;
}

}  // namespace
