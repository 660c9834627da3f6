// Whole burns of a virtual board: the real pkgburner runs the burn flow of
// flows/burn from a package made by `flowpack burn`, and the flow drives the
// real update (beside pkgburner) from the boot ROM through BL2 and the TPL
// bootloader to written and verified partitions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_bytes.h"
#include "test_capture.h"
#include "test_files.h"
#include "vchip_harness.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vchip_test::RunResult;

constexpr uint32_t kBl2Address = 0xfffa0000;
constexpr char kPassword[] = "board-password";

using test_files::Holds;
using test_files::ReadAll;
using test_files::WriteAll;
std::string Bytes(size_t count, unsigned seed) { return test_files::RandomBytes(count, seed); }

// The steps of the standard manifest below, in order.

const std::vector<std::string> kSteps = {
    "identify",       "password",         "confirm password", "write BL2",      "run BL2",
    "wait for BL2",   "bl2_boot",         "wait for TPL",     "bulkcmd disk_initial 0",
    "partition boot", "verify boot",      "partition system", "verify system",  "reset",
};

class BurnBoard : public vchip_test::VchipFixture {
protected:
    void SetUp() override {
        images_ = fs::path(Dir()) / "images";
        app_ = fs::path(Dir()) / "app";
        fs::create_directories(images_);
        fs::create_directories(app_ / "pkgburner_config");
        fs::copy_file(vchip_test::PkgburnerBinary(), app_ / "pkgburner");
        fs::copy_file(vchip_test::UpdateBinary(), app_ / "update");
        const RunResult keygen = Run({vchip_test::FlowpackBinary(), "keygen", Key()});
        ASSERT_EQ(keygen.status, 0) << keygen.err;
        // The burn's output is scanned for this key after the suite.
        std::istringstream lines(ReadAll(Key()));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("key=", 0) == 0) test_capture::RegisterKey(line.substr(4));
        }
    }

    // Writes the image set under the names of the test.
    void MakeImages() {
        WriteAll(images_ / password_file_, kPassword);
        WriteAll(images_ / "bl2.bin", Bytes(8192, 1));
        // A FIP of three pieces, asked for one by one by the chip's BL2.
        fip_ = Bytes(4096, 2) + Bytes(8192, 3) + Bytes(12288, 4);
        WriteAll(images_ / "fip.bin", fip_);
        boot_ = Bytes(100000, 5);
        WriteAll(images_ / boot_file_, boot_);
        // A system image with data, zeros and a filled run, made sparse by img2simg.
        system_raw_ = Bytes(40000, 6) + std::string(65536, '\0') + std::string(8192, '\xaa') + Bytes(5000, 7);
        WriteAll(images_ / "system.raw", system_raw_);
        const RunResult sparse = Run({"/bin/sh", "-c", "exec img2simg \"$0\" \"$1\"", (images_ / "system.raw").string(),
                                      (images_ / "system.simg").string()});
        ASSERT_EQ(sparse.status, 0) << sparse.err;
    }

    std::string Key() const { return (app_ / "pkgburner_config" / "flowpack.key").string(); }

    std::string Manifest(const std::string& extra = "reset = true,") const {
        return "return {\n"
               "  password = [==[" + password_file_ + "]==],\n"
               "  bl2 = { file = 'bl2.bin', address = 0xfffa0000 },\n"
               "  fip = 'fip.bin',\n"
               "  init = [==[" + init_ + "]==],\n"
               "  partitions = {\n"
               "    { name = 'boot', file = [==[" + boot_file_ + "]==] },\n"
               "    { name = 'system', file = 'system.simg', beside = true },\n"
               "  },\n"
               "  wait = { bl2 = 2, tpl = 2 },\n  " + extra + "\n}\n";
    }

    // Packs the burn package; the sparse image goes beside pkgburner.
    void Pack(const std::string& manifest) {
        MakeImages();
        WriteAll(images_ / "manifest.lua", manifest);
        const RunResult packed =
            Run({vchip_test::FlowpackBinary(), "burn", "--key", Key(), "-o",
                 (app_ / "pkgburner_config" / "flowpack.zrv").string(), "--flow", BURN_FLOW_DIR,
                 (images_ / "manifest.lua").string()});
        ASSERT_EQ(packed.status, 0) << packed.err;
        fs::copy_file(images_ / "system.simg", app_ / "system.simg", fs::copy_options::overwrite_existing);
    }

    json Profile() const {
        json requests = json::array();
        for (const auto& [offset, size] : {std::pair{0, 4096}, {4096, 8192}, {12288, 12288}}) {
            requests.push_back({{"offset", offset}, {"size", size}});
        }
        return {{"password", test_bytes::TextHex(kPassword)},
                {"bl2_load_address", kBl2Address},
                {"bl2_requests", requests},
                {"partitions", {{"boot", 262144}, {"system", 262144}}}};
    }

    RunResult Burn(const std::vector<std::string>& arguments = {}) {
        std::vector<std::string> argv = {(app_ / "pkgburner").string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return Run(argv);
    }

    std::string Partition(const std::string& name) {
        return ReadAll(ChipStatus(0)["partitions"][name]["file"].get<std::string>());
    }

    // The stages the chip answered identify in, in order, repeats merged.
    std::vector<std::string> IdentifiedStages() {
        std::vector<std::string> stages;
        for (const json& request : Requests()) {
            if (request["op"] != "control" || request["bRequest"] != 0x20 || request["result"].get<int>() < 4) {
                continue;
            }
            const std::string stage = request["data"].get<std::string>().substr(6, 2);
            if (stages.empty() || stages.back() != stage) stages.push_back(stage);
        }
        return stages;
    }

    // The text of the first bulk command (request 0x34) on the wire. The chip
    // forgets its bootloader's commands when a reset takes it back to the ROM,
    // so the transcript is where they are still seen.
    std::string FirstBulkCommand() {
        for (const json& request : Requests()) {
            if (request["op"] != "control" || request["bRequest"] != 0x34) continue;
            const std::vector<uint8_t> bytes = test_bytes::FromHex(request["data"].get<std::string>());
            std::string text(bytes.begin(), bytes.end());
            return text.substr(0, text.find('\0'));
        }
        return {};
    }

    fs::path images_;
    fs::path app_;
    std::string password_file_ = "password.bin";
    std::string boot_file_ = "boot.img";
    std::string init_ = "disk_initial 0";
    std::string fip_;
    std::string boot_;
    std::string system_raw_;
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
    if (std::string(c.name) == "verify_mismatch") {
        // One byte of the sparse image beside the package changed after it
        // was made: in the first raw chunk's data.
        std::string image = ReadAll(app_ / "system.simg");
        image[28 + 12 + 100] ^= 1;
        WriteAll(app_ / "system.simg", image);
    }
    StartChip(FaultyProfile(c.name));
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
        FaultCase{"verify_mismatch", "verify system", "partition system differs from its image"}),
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
