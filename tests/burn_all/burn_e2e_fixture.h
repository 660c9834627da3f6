// The fixture of whole burns by the real programs: an app folder with the
// real pkgburner and update and a burn package made by `flowpack burn` from
// the flow of flows/burn (BL2, a FIP, a plain boot image in the package and a
// sparse system image beside it), boards in their boot ROM, and what each
// chip holds afterwards.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "test_bytes.h"
#include "test_files.h"
#include "vchip_harness.h"
#include "build_tree.h"

namespace burn_all_test {

namespace fs = std::filesystem;
using nlohmann::json;
using vchip_test::RunResult;

using test_files::ReadAll;
using test_files::WriteAll;
inline std::string Seeded(size_t count, unsigned seed) { return test_files::RandomBytes(count, seed); }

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

}  // namespace burn_all_test
