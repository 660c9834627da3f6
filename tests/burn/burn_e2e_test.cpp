// Whole burns of a virtual board: the real pkgburner runs the burn flow of
// flows/burn from a package made by `flowpack burn`, and the flow drives the
// real update (beside pkgburner) from the boot ROM through BL2 and the TPL
// bootloader to written and verified partitions.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "burn_board.h"

namespace {

// The steps of the standard manifest below, in order.

const std::vector<std::string> kSteps = {
    "identify",       "password",         "confirm password", "write BL2",      "run BL2",
    "wait for BL2",   "bl2_boot",         "wait for TPL",     "bulkcmd disk_initial 0",
    "partition boot", "verify boot",      "partition system", "verify system",  "reset",
};


// Which step the log names as failed, and the last step it started.
struct StepLog {
    std::string failed;
    int failed_index = 0;
    int last_index = 0;
};
StepLog ReadStepLog(const std::string& err) {
    StepLog log;
    const std::regex label(R"((MSG|ERR)\[BURN\]\[(\d+)/\d+\] ([^:]+?)( failed after|:))");
    for (std::sregex_iterator it(err.begin(), err.end(), label), end; it != end; ++it) {
        const int index = std::stoi((*it)[2]);
        log.last_index = std::max(log.last_index, index);
        if ((*it)[1] == "ERR") {
            log.failed = (*it)[3];
            log.failed_index = index;
        }
    }
    return log;
}

TEST_F(BurnBoard, BurnsTheBoardFromTheBootRom) {
    Pack(Manifest());
    StartChip(Profile());
    const RunResult run = Burn();
    ASSERT_EQ(run.status, 0) << run.err << run.out;

    // Every partition holds its image; the sparse one expanded.
    EXPECT_TRUE(Holds(Partition("boot"), boot_));
    // Expanded: the raw image, its last block filled up with zeros.
    const size_t expanded = (system_raw_.size() + 4095) / 4096 * 4096;
    EXPECT_TRUE(Holds(Partition("system"), system_raw_ + std::string(expanded - system_raw_.size(), '\0')));
    // BL2 got the FIP's pieces; ROM, BL2 and TPL answered in that order, and
    // the board was reset into its ROM as the manifest asks.
    EXPECT_EQ(ChipStatus(0)["conversations"]["bl2_downloads"].size(), 3u);
    EXPECT_EQ(IdentifiedStages(), (std::vector<std::string>{"00", "08", "04"}));
    EXPECT_EQ(ChipStatus(0)["stage"], "rom");
    EXPECT_EQ(FirstBulkCommand(), "disk_initial 0");

    // Each step logged in order with its time; the summary names each partition.
    for (size_t i = 0; i < kSteps.size(); ++i) {
        const std::regex done("MSG\\[BURN\\]\\[" + std::to_string(i + 1) + "/14\\] " + kSteps[i] +
                              ": done in [0-9]+\\.[0-9]{3} s");
        EXPECT_TRUE(std::regex_search(run.err, done)) << kSteps[i] << "\n" << run.err;
    }
    EXPECT_TRUE(std::regex_search(run.out, std::regex("Burn done: 2 partition\\(s\\) in [0-9.]+ s\n")));
    EXPECT_TRUE(std::regex_search(run.out, std::regex(" boot +100000 +[0-9.]+ +[0-9.-]+  yes\n"))) << run.out;
    EXPECT_TRUE(std::regex_search(
        run.out, std::regex(" system +" + std::to_string(fs::file_size(images_ / "system.simg")) +
                            " +[0-9.]+ +[0-9.-]+  yes \\(sparse image\\)\n")))
        << run.out;
    EXPECT_NE(run.out.find("board reset"), std::string::npos);
}

TEST_F(BurnBoard, StaysInTheBootloaderUnlessAskedToReset) {
    Pack(Manifest("reset = false,"));
    StartChip(Profile());
    const RunResult run = Burn();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ChipStatus(0)["stage"], "tpl");
    EXPECT_NE(run.out.find("board left in the TPL bootloader"), std::string::npos);
}

// Values with quotes, spaces and ';' reach update and the bootloader as they
// are, and run nothing.
TEST_F(BurnBoard, ManifestValuesRunNothingElse) {
    // Commands run in the folder of the test: a marker would appear there.
    const fs::path marker = fs::path(Dir()) / "ran";
    password_file_ = "pass word's\";touch ran;.bin";
    boot_file_ = "b $(touch ran)`touch ran`.img";
    init_ = "disk_initial 0';touch ran;'";
    Pack(Manifest());
    StartChip(Profile());
    const RunResult run = Burn();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(FirstBulkCommand(), init_);
    EXPECT_TRUE(Holds(Partition("boot"), boot_));
}

// The waits for BL2 and the TPL when the burn knows the board's port (as
// burn-all runs it): a board that is off the bus for a while at each stage
// change is asked who it is once, when its port shows the new device, not
// polled; one that never comes back fails the wait with one question at
// its end. update beside pkgburner notes each of its runs first.
TEST_F(BurnBoard, WaitsOnThePortForTheNewDevice) {
    Pack(Manifest());
    const fs::path runs = fs::path(Dir()) / "update-runs";
    fs::rename(app_ / "update", app_ / "update.real");
    WriteAll(app_ / "update", "#!/bin/sh\necho \"$1\" >>'" + runs.string() + "'\nexec '" +
                                  (app_ / "update.real").string() + "' \"$@\"\n");
    fs::permissions(app_ / "update", fs::perms::owner_all);
    // How many identify runs follow `command` before the next command, and which that is.
    const auto identifies_after = [&](const std::string& command) {
        std::istringstream lines(ReadAll(runs));
        std::vector<std::string> list;
        for (std::string line; std::getline(lines, line);) list.push_back(line);
        const auto at = std::find(list.begin(), list.end(), command);
        if (at == list.end()) return std::string("no ") + command;
        const auto next = std::find_if(at + 1, list.end(), [](const std::string& c) { return c != "identify"; });
        return std::to_string(next - at - 1) + " then " + (next == list.end() ? "end" : *next);
    };
    const struct {
        const char* name;
        bool comes_back;
    } cases[] = {{"back after 300 ms", true}, {"never back", false}};
    bool started = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(runs);
        json profile = Profile();
        profile["reenumerate_after_ms"] = 300;
        if (!c.comes_back) profile["bl2_load_address"] = 0xfffb0000;
        if (started) {
            ReloadChips({profile});
        } else {
            StartChip(profile);
            started = true;
        }
        const RunResult run = Burn({}, {"UPDATE_USB_PORT=1-1"});
        if (c.comes_back) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(identifies_after("run"), "1 then bl2_boot");
            EXPECT_EQ(identifies_after("bl2_boot"), "1 then bulkcmd");
            EXPECT_TRUE(std::regex_search(run.err, std::regex("wait for BL2: done in [0-9.]+ s \\(answered after 1 "
                                                              "identify run\\(s\\)\\)")))
                << run.err;
            EXPECT_TRUE(Holds(Partition("boot"), boot_));
        } else {
            EXPECT_EQ(run.status, 207) << run.err;
            EXPECT_NE(run.err.find("wait for BL2 failed after "), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("BL2 did not come up within 2 s (the board answers in the boot ROM)"),
                      std::string::npos)
                << run.err;
            EXPECT_EQ(identifies_after("run"), "1 then end");
        }
    }
}

struct FaultCase {
    const char* name;
    std::string step;      // the step that must fail
    std::string message;   // part of its failure entry
};
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class BurnFault : public BurnBoard, public ::testing::WithParamInterface<FaultCase> {
protected:
    // Applies the fault of the case to the profile or the images.
    json FaultyProfile(const std::string& name) {
        json profile = Profile();
        if (name == "password_refused") profile["password"] = test_bytes::TextHex("another-password");
        if (name == "bl2_never_comes") profile["bl2_load_address"] = 0xfffb0000;
        if (name == "bl2_boot_fails") profile["faults"] = json::array({{{"kind", "bl2_past_end"}}});
        if (name == "partition_ack_wrong") {
            profile["faults"] = json::array({{{"kind", "wrong_ack"}, {"request", 0x32}, {"text", "ERR!"}, {"count", -1}}});
        }
        return profile;
    }
};

TEST_P(BurnFault, EndsTheBurnAtTheFailingStep) {
    const FaultCase& c = GetParam();
    Pack(Manifest());
    StartChip(FaultyProfile(c.name));
    if (std::string(c.name) == "verify_mismatch") {
        // The board reads back other bytes than it took: the first bulk IN of
        // the first media read (counted in a clean burn) comes back filled.
        const RunResult clean = Burn();
        ASSERT_EQ(clean.status, 0) << clean.err;
        int bulk_in = 0;
        for (const json& request : Requests()) {
            if (request["op"] == "control" && request["bRequest"] == 0x33) break;
            if (request["op"] == "bulk" && request["endpoint"] == 129) ++bulk_in;
        }
        json profile = FaultyProfile(c.name);
        profile["faults"] = json::array({{{"kind", "no_nul"}, {"endpoint", 129}, {"occurrence", bulk_in + 1}}});
        ReloadChips({profile});
    }
    const RunResult run = Burn();
    EXPECT_EQ(run.status, 207) << run.err;
    const StepLog log = ReadStepLog(run.err);
    EXPECT_EQ(log.failed, c.step) << run.err;
    EXPECT_EQ(log.last_index, log.failed_index) << "a step ran after the failure:\n" << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("ERR[BURN]burn failed at step: " + c.step + "\n"), std::string::npos);
    EXPECT_EQ(run.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Steps, BurnFault,
    ::testing::Values(
        FaultCase{"password_refused", "confirm password", "the chip refused the password"},
        FaultCase{"bl2_never_comes", "wait for BL2",
                  "BL2 did not come up within 2 s (the board answers in the boot ROM)"},
        FaultCase{"bl2_boot_fails", "bl2_boot", "update bl2_boot exited with status"},
        FaultCase{"partition_ack_wrong", "partition boot", "update partition exited with status"},
        FaultCase{"verify_mismatch", "verify boot", "partition boot differs from its image"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// `flowpack burn`: what goes into the package, and what it refuses.
TEST_F(BurnBoard, PackageHoldsTheFlowManifestDigestsAndInsideImages) {
    Pack(Manifest());
    const RunResult list = Run({vchip_test::FlowpackBinary(), "list", "--key", Key(),
                                (app_ / "pkgburner_config" / "flowpack.zrv").string()});
    ASSERT_EQ(list.status, 0) << list.err;
    for (const char* item : {"lua   pkgburner.lua (module pkgburner)", "lua   burn_steps.lua (module burn_steps)",
                             "file  manifest\n", "file  manifest.digests\n", "file  password.bin\n",
                             "file  bl2.bin\n", "file  fip.bin\n", "file  boot.img\n"}) {
        EXPECT_NE(list.out.find(item), std::string::npos) << item << "\n" << list.out;
    }
    EXPECT_EQ(list.out.find("system.simg"), std::string::npos) << "an image marked beside was packed";
}

TEST_F(BurnBoard, PackerRefusesWhatTheFlowWouldRefuse) {
    MakeImages();
    WriteAll(images_ / "x.lua", "return true");
    fs::create_directories(images_ / "a");
    fs::create_directories(images_ / "b");
    WriteAll(images_ / "a" / "boot.img", "a");
    WriteAll(images_ / "b" / "boot.img", "b");
    WriteAll(images_ / "manifest", "m");
    const std::string head = "return { bl2 = { file = 'bl2.bin', address = 0 }, fip = 'fip.bin', ";
    struct Case {
        std::string manifest;
        std::string error;
    };
    const Case cases[] = {
        {"return { bl2 = { file = 'bl2.bin', address = 0 }, fip = 'fip.bin',"
         " partitions = { { name = 'a b', file = 'boot.img' } } }",
         "flowpack: manifest manifest.lua: partitions[1].name: want 1 to 32 letters"},
        {"return { bl2 = { file = 'bl2.bin', address = 0 }, fip = 'missing.bin',"
         " partitions = { { name = 'a', file = 'boot.img' } } }",
         "missing.bin: not a readable file"},
        {"return { bl2 = { file = 'x.lua', address = 0 }, fip = 'fip.bin',"
         " partitions = { { name = 'a', file = 'boot.img' } } }",
         "x.lua: an image named *.lua or *.zrv cannot travel in the package"},
        {"os.exit(3)", "flowpack: manifest manifest.lua: manifest.lua:1: attempt to index a nil value (global 'os')"},
        // Two images under one name: the flow would burn one of them twice.
        {head + "partitions = { { name = 'a', file = 'a/boot.img' }, { name = 'b', file = 'b/boot.img', beside = true } } }",
         "flowpack: partitions[2].file: b/boot.img lies beside the package, but the package holds an item named"
         " boot.img (partitions[1].file); rename one of them\n"},
        {head + "partitions = { { name = 'a', file = 'a/boot.img' }, { name = 'b', file = 'b/boot.img' } } }",
         "flowpack: partitions[2].file: the name boot.img is taken by partitions[1].file; rename one of them\n"},
        {head + "partitions = { { name = 'a', file = 'manifest' } } }",
         "flowpack: partitions[1].file: the name manifest is taken by the manifest; rename one of them\n"},
        {head + "partitions = { { name = 'a', file = 'manifest', beside = true } } }",
         "flowpack: partitions[1].file: manifest lies beside the package, but the package holds an item named manifest"
         " (the manifest)"},
        {head + "partitions = { { name = 'a', file = 'burn_steps.lua', beside = true } } }",
         "item named burn_steps.lua (flow module burn_steps.lua)"},
        // Words update would read as its own options.
        {head + "partitions = { { name = '-h', file = 'boot.img' } } }",
         "flowpack: manifest manifest.lua: partitions[1].name: must not begin with '-' (update would read it as an"
         " option)\n"},
        {head + "init = '--help', partitions = { { name = 'a', file = 'boot.img' } } }",
         "flowpack: manifest manifest.lua: init[1]: must not begin with '-'"},
        // A manifest is run with a bound.
        {"while true do end", "flowpack: manifest manifest.lua: manifest did not finish (more than 20000000 Lua steps)\n"},
        {"local t = {} while true do t[#t + 1] = ('x'):rep(1 << 20) .. #t end",
         "flowpack: manifest manifest.lua: manifest did not finish (more than 64 MiB of memory)\n"},
    };
    for (const Case& c : cases) {
        WriteAll(images_ / "manifest.lua", c.manifest);
        const RunResult packed =
            Run({vchip_test::FlowpackBinary(), "burn", "--key", Key(), "-o", (fs::path(Dir()) / "out.zrv").string(),
                 "--flow", BURN_FLOW_DIR, (images_ / "manifest.lua").string()});
        EXPECT_EQ(packed.status, 1) << c.manifest;
        EXPECT_NE(packed.err.find(c.error), std::string::npos) << c.manifest << "\n" << packed.err;
        EXPECT_FALSE(fs::exists(fs::path(Dir()) / "out.zrv"));
    }
}

}  // namespace
