// Shared pieces of the command-line device tests: the fixture over the virtual
// chip, chip profiles, and the expected form of a control transfer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "vchip_harness.h"

namespace cli_test {

using nlohmann::json;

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

inline std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char pair[3];
    for (uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

// `count` bytes first, first + 1, ... (wrapping).
inline std::vector<uint8_t> Counting(int first, int count) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < count; ++i) bytes.push_back(static_cast<uint8_t>(first + i));
    return bytes;
}

// A boot-ROM chip at bus/devnum whose identify reply is `identify`.
inline json RomChip(const std::vector<uint8_t>& identify, int bus = 1, int devnum = 2) {
    return json{
        {"bus", bus}, {"devnum", devnum}, {"stage", "rom"}, {"identify", {{"rom", Hex(identify)}}}};
}

// Expected setup of one control transfer; nullopt data skips the comparison.
struct Control {
    int request_type;
    int request;
    int value;
    int index;
    int length;
    int timeout;
    std::optional<std::string> data = std::nullopt;
};

class CliDeviceTest : public vchip_test::VchipFixture {
  protected:
    std::vector<json> Controls() {
        std::vector<json> controls;
        for (const json& entry : Requests())
            if (entry["op"] == "control") controls.push_back(entry);
        return controls;
    }

    static void ExpectControl(const json& entry, const Control& want) {
        EXPECT_EQ(entry["bmRequestType"], want.request_type) << entry.dump();
        EXPECT_EQ(entry["bRequest"], want.request) << entry.dump();
        EXPECT_EQ(entry["wValue"], want.value) << entry.dump();
        EXPECT_EQ(entry["wIndex"], want.index) << entry.dump();
        EXPECT_EQ(entry["wLength"], want.length) << entry.dump();
        EXPECT_EQ(entry["timeout"], want.timeout) << entry.dump();
        if (want.data) {
            EXPECT_EQ(entry["data"], *want.data) << entry.dump();
        }
    }

    // The control transfers of the run, exactly these, in this order.
    void ExpectControls(const std::vector<Control>& want) {
        const std::vector<json> got = Controls();
        ASSERT_EQ(got.size(), want.size()) << json(got).dump();
        for (std::size_t i = 0; i < want.size(); ++i) ExpectControl(got[i], want[i]);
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
