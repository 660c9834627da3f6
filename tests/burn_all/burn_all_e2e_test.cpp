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

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vchip_test::RunResult;

using test_files::ReadAll;
using test_files::WriteAll;
std::string Seeded(size_t count, unsigned seed) { return test_files::RandomBytes(count, seed); }

constexpr int kPartitionSize = 131072;

class BurnAll : public vchip_test::VchipFixture {
protected:
    void SetUp() override {
        const fs::path dir(Dir());
        images_ = dir / "images";
        app_ = dir / "app";
        fs::create_directories(images_);
        fs::create_directories(app_ / "pkgburner_config");
        fs::copy_file(vchip_test::PkgburnerBinary(), app_ / "pkgburner");
        fs::copy_file(vchip_test::UpdateBinary(), app_ / "update");
        const std::string key = (app_ / "pkgburner_config" / "flowpack.key").string();
        ASSERT_EQ(Run({vchip_test::FlowpackBinary(), "keygen", key}).status, 0);

        // BL2, a FIP of three pieces, a plain boot image in the package and a
        // sparse system image beside it.
        WriteAll(images_ / "bl2.bin", Seeded(4096, 1));
        WriteAll(images_ / "fip.bin", Seeded(3 * 4096, 2));
        boot_ = Seeded(50000, 3);
        WriteAll(images_ / "boot.img", boot_);
        system_ = Seeded(20000, 4) + std::string(32768, '\0') + Seeded(12288, 5);
        WriteAll(images_ / "system.raw", system_);
        const RunResult sparse = Run({"/bin/sh", "-c", "exec img2simg \"$0\" \"$1\"", (images_ / "system.raw").string(),
                                      (app_ / "system.simg").string()});
        ASSERT_EQ(sparse.status, 0) << sparse.err;
        fs::copy_file(app_ / "system.simg", images_ / "system.simg");
        WriteAll(images_ / "manifest.lua",
                 "return {\n"
                 "  bl2 = { file = 'bl2.bin', address = 0xfffa0000 },\n"
                 "  fip = 'fip.bin',\n"
                 "  partitions = {\n"
                 "    { name = 'boot', file = 'boot.img' },\n"
                 "    { name = 'system', file = 'system.simg', beside = true },\n"
                 "  },\n"
                 "  wait = { bl2 = 2, tpl = 2 },\n"
                 "}\n");
        const RunResult packed = Run({vchip_test::FlowpackBinary(), "burn", "--key", key, "-o",
                                      (app_ / "pkgburner_config" / "flowpack.zrv").string(), "--flow", BURN_FLOW_DIR,
                                      (images_ / "manifest.lua").string()});
        ASSERT_EQ(packed.status, 0) << packed.err;
    }

    // A board in its boot ROM on `port` (bus from the port's first number).
    static json Board(const std::string& port, int attach_after_ms = 0) {
        json requests = json::array();
        for (int piece = 0; piece < 3; ++piece) requests.push_back({{"offset", piece * 4096}, {"size", 4096}});
        json profile = {{"bus", std::stoi(port)},
                        {"port", port},
                        {"bl2_requests", requests},
                        {"partitions", {{"boot", kPartitionSize}, {"system", kPartitionSize}}}};
        if (attach_after_ms > 0) profile["attach_after_ms"] = attach_after_ms;
        return profile;
    }

    RunResult BurnAllRun(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {BURN_ALL_BINARY, "--pkgburner", (app_ / "pkgburner").string(), "--logs",
                                         (fs::path(Dir()) / "logs").string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return Run(argv);
    }

    std::string Log(const std::string& port) { return ReadAll(fs::path(Dir()) / "logs" / (port + ".log")); }

    // The partition as the chip holds it, taken out with `vchip dump`.
    std::string Dump(int chip, const std::string& partition) {
        const fs::path file = fs::path(Dir()) / ("dump-" + std::to_string(chip) + "-" + partition);
        const RunResult dump = Run({vchip_test::VchipBinary(), "dump", "--dir", StateDir(), "--chip",
                                    std::to_string(chip), partition, file.string()});
        EXPECT_EQ(dump.status, 0) << dump.err;
        return ReadAll(file);
    }

    // Both partitions hold their images (the sparse one expanded: the raw
    // image, then zeros up to its last 4096-byte block and beyond).
    void ExpectBurned(int chip) {
        const std::string boot = Dump(chip, "boot");
        EXPECT_EQ(boot.size(), static_cast<size_t>(kPartitionSize));
        EXPECT_TRUE(boot.compare(0, boot_.size(), boot_) == 0) << "chip " << chip << ": boot differs from boot.img";
        const std::string system = Dump(chip, "system");
        EXPECT_TRUE(system.compare(0, system_.size(), system_) == 0) << "chip " << chip << ": system differs";
    }

    // What one chip saw, from the transcript: the stages it answered identify
    // in (repeats merged), BL2 write-and-run requests, BL2 download requests
    // served, and the bootloader's text and bulk commands.
    struct ChipTraffic {
        std::vector<std::string> stages;
        int bl2_runs = 0;
        int bl2_serves = 0;
        std::vector<std::string> commands;
    };
    ChipTraffic Traffic(int chip) {
        ChipTraffic t;
        for (const json& request : Requests()) {
            if (request["chip"] != chip || request["op"] != "control") continue;
            const int code = request["bRequest"];
            if (code == 0x20 && request["result"].get<int>() >= 4) {
                const std::string stage = request["data"].get<std::string>().substr(6, 2);
                if (t.stages.empty() || t.stages.back() != stage) t.stages.push_back(stage);
            }
            if (code == 0x05) ++t.bl2_runs;
            if (code == 0x50) ++t.bl2_serves;
            if (code == 0x34 || code == 0x30) {
                const std::vector<uint8_t> bytes = test_bytes::FromHex(request["data"].get<std::string>());
                const std::string text(bytes.begin(), bytes.end());
                t.commands.push_back(text.substr(0, text.find('\0')));
            }
        }
        return t;
    }

    fs::path images_;
    fs::path app_;
    std::string boot_;
    std::string system_;
};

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
// id read in the boot ROM, the flow, the partitions with their digests, the
// package's SHA-256; and the per-port summary agrees.
TEST_F(BurnAll, RecordsNameEachChipAndWhatItGot) {
    std::vector<json> boards = {Board("1-1"), Board("1-2")};
    std::vector<std::string> ids;
    for (int chip = 0; chip < 2; ++chip) {
        const std::string id = "00112233445566778899aa0" + std::to_string(chip);
        boards[chip]["pages"] = {{"1", std::string(40, '0') + id + std::string(64, '0')}};
        ids.push_back(id);
    }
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
