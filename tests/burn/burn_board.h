// The board every whole-burn test uses: a virtual chip with a password, a
// FIP of three pieces and two partitions, the images to burn on it (one of
// them sparse, beside the package), and the package made by `flowpack burn`.
#pragma once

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
               "  " + wait_ + "\n  " + extra + "\n}\n";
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

    RunResult Burn(const std::vector<std::string>& arguments = {}, const std::vector<std::string>& env = {}) {
        std::vector<std::string> argv = {(app_ / "pkgburner").string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return Run(argv, "", env);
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
    std::string wait_ = "wait = { bl2 = 2, tpl = 2 },";
    std::string fip_;
    std::string boot_;
    std::string system_raw_;
};

}  // namespace
