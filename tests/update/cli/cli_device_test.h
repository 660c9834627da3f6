// Shared pieces of the command-line device tests: the fixture over the virtual
// chip, chip profiles, and the expected form of a control transfer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "control_transfers.h"
#include "test_bytes.h"
#include "vchip_harness.h"

namespace cli_test {

using nlohmann::json;

// The exit code of a run whose sub-command reports no result.
constexpr int kUnreported = -1036;

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline bool Exists(const std::string& path) { return std::ifstream(path).good(); }

// What a shell sees of an exit code.
inline int ShellStatus(int exit_code) { return exit_code & 0xFF; }

// Test names show a case as its command words.
inline void PrintWords(const std::vector<std::string>& words, std::ostream* os) {
    *os << "update";
    for (const std::string& w : words) *os << ' ' << w;
}

// The name `scan` lists and "path-" selects.
inline std::string DeviceName(int bus, int devnum) {
    char name[64];
    std::snprintf(name, sizeof name, "Bus %03d Device %03d: ID 5a3c:c003", bus, devnum);
    return name;
}

using test_bytes::Counting;
using test_bytes::Hex;

// A boot-ROM chip at bus/devnum whose identify reply is `identify`.
inline json RomChip(const std::vector<uint8_t>& identify, int bus = 1, int devnum = 2) {
    return json{
        {"bus", bus}, {"devnum", devnum}, {"stage", "rom"}, {"identify", {{"rom", Hex(identify)}}}};
}

using vchip_test::Control;

class CliDeviceTest : public vchip_test::SharedVchipFixture {
  protected:
    std::vector<json> Controls() { return vchip_test::ControlEntries(Requests()); }

    static void ExpectControl(const json& entry, const Control& want) {
        vchip_test::ExpectControl(entry, want);
    }

    // The control transfers of the run, exactly these, in this order.
    void ExpectControls(const std::vector<Control>& want) {
        vchip_test::ExpectControls(Requests(), want);
    }

    void ExpectNoRequests() {
        const std::vector<json> got = Requests();
        EXPECT_TRUE(got.empty()) << json(got).dump();
    }
};

// Requests of the tool.
constexpr int kIn = 0xC0;
constexpr int kOut = 0x40;
constexpr int kIdentify = 0x20;
constexpr int kReadMemory = 0x02;
constexpr int kPassword = 0x35;
constexpr int kChipInfo = 0x40;

inline Control IdentifyControl(int length) { return Control{kIn, kIdentify, 0, 0, length, 5000}; }

}  // namespace cli_test
