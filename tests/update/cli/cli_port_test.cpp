// UPDATE_USB_PORT end to end: discovery restricted to the board on one
// physical port (as the virtual chips publish their ports in their sysfs
// tree), through re-enumeration, with two runs side by side, and every way the
// setting can be wrong.
#include <set>
#include <string>
#include <vector>

#include "cli_device_test.h"

namespace cli_test {
namespace {

using Bytes = std::vector<uint8_t>;

const std::vector<uint8_t> kRomReply = {2, 3, 5, 0};
const std::string kListHeader = "\t-------ROzodo devices list -------\n";
const std::string kNoDevice = "[update]No [Quellbox Device] device after scan\n";
const std::string kCannotFind = "[update]ERR(L1111):can not find device\n";

json OnPort(json chip, const std::string& port) {
    chip["port"] = port;
    return chip;
}

std::string Port(const std::string& port) { return "UPDATE_USB_PORT=" + port; }

std::vector<json> EntriesOf(const std::vector<json>& transcript, int chip) {
    std::vector<json> entries;
    for (const json& entry : transcript)
        if (entry["chip"] == chip) entries.push_back(entry);
    return entries;
}

class PortTest : public CliDeviceTest {
protected:
    vchip_test::RunResult OnPortRun(const std::string& port, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {vchip_test::UpdateBinary()};
        argv.insert(argv.end(), args.begin(), args.end());
        return Run(argv, "", {Port(port)});
    }
};

// Three boards; the one on port 1-3.1 is dev0 and the only one listed, and it
// stays so after `run` sends it from the ROM into BL2 under a new number.
TEST_F(PortTest, ScanAndSelectionFollowThePortThroughReEnumeration) {
    StartChips({OnPort(RomChip(kRomReply, 1, 2), "1-1"), OnPort(RomChip(kRomReply, 1, 3), "1-3.1"),
                OnPort(RomChip(kRomReply, 1, 4), "1-3.2")});

    const auto scan = OnPortRun("1-3.1", {"scan"});
    EXPECT_EQ(scan.out, kListHeader + "Quellbox[00]." + DeviceName(1, 3) + "\n");
    EXPECT_EQ(scan.status, 0);

    const auto run = OnPortRun("1-3.1", {"run", "0xfffa0000"});
    EXPECT_EQ(run.status, 0) << run.out;
    const json moved = ChipStatus(1);
    EXPECT_EQ(moved["stage"], "bl2");
    EXPECT_EQ(moved["port"], "1-3.1");
    const int devnum = moved["devnum"];
    EXPECT_NE(devnum, 3);
    EXPECT_EQ(ChipStatus(0)["stage"], "rom");
    EXPECT_EQ(ChipStatus(2)["stage"], "rom");

    const auto after = OnPortRun("1-3.1", {"scan"});
    EXPECT_EQ(after.out, kListHeader + "Quellbox[00]." + DeviceName(1, devnum) + "\n");
    const auto identify = OnPortRun("1-3.1", {"identify", "dev0"});
    EXPECT_EQ(identify.status, 0) << identify.out;

    // Everything went to the board on that port.
    for (const json& entry : Transcript()) EXPECT_EQ(entry["chip"], 1) << entry.dump();
    // Without the setting all three are there, as always.
    const auto all = RunUpdate({"scan"});
    EXPECT_EQ(all.out, kListHeader + "Quellbox[00]." + DeviceName(1, 2) + "\n" + "Quellbox[01]." +
                           DeviceName(1, 4) + "\n" + "Quellbox[02]." + DeviceName(1, devnum) + "\n");
}

// Two burns at once, each restricted to its port: each board sees only its
// own process's claims and data, and a third board nobody named sees nothing.
TEST_F(PortTest, TwoRunsOnTwoPortsNeverTouchEachOther) {
    const json tpl = {{"stage", "tpl"}, {"partitions", {{"boot", 1 << 20}}}};
    StartChips({OnPort(tpl, "1-1"), OnPort(tpl, "1-2"), OnPort(tpl, "1-4")});
    constexpr size_t kImage = 5 * 65536 + 100;
    WriteFile(Dir() + "/a.img", Bytes(kImage, 0xAA));
    WriteFile(Dir() + "/b.img", Bytes(kImage, 0xBB));
    const std::string update = vchip_test::UpdateBinary();
    const auto both = Run({"/bin/sh", "-c",
                           "UPDATE_USB_PORT=1-1 \"$0\" partition boot a.img > a.out & pa=$!; "
                           "UPDATE_USB_PORT=1-2 \"$0\" partition boot b.img > b.out & pb=$!; "
                           "wait $pa; a=$?; wait $pb; b=$?; echo $a $b",
                           update});
    EXPECT_EQ(both.out, "0 0\n") << ReadFile(Dir() + "/a.out") << ReadFile(Dir() + "/b.out");

    const auto transcript = Transcript();
    EXPECT_TRUE(EntriesOf(transcript, 2).empty()) << json(EntriesOf(transcript, 2)).dump();
    std::vector<int> claims(2, 0);
    for (int chip : {0, 1}) {
        const std::string own = chip == 0 ? "aa" : "bb";
        size_t data_bytes = 0;
        for (const json& entry : EntriesOf(transcript, chip)) {
            if (entry["op"] == "claim") {
                ++claims[chip];
                EXPECT_EQ(entry["result"], 0) << "chip " << chip << " was claimed by both";
            }
            if (entry["op"] != "bulk" || entry["endpoint"] != 2) continue;
            const std::string data = entry["data"];
            EXPECT_EQ(data, std::string(data.size() / 2, own[0]) + std::string(data.size() / 2, own[1]))
                << "chip " << chip << " got another board's data";
            data_bytes += data.size() / 2;
        }
        EXPECT_EQ(data_bytes, kImage) << "chip " << chip;
        const std::string stored = ReadFile(ChipStatus(chip)["partitions"]["boot"]["file"]);
        EXPECT_EQ(stored.substr(0, kImage), std::string(kImage, static_cast<char>(chip == 0 ? 0xAA : 0xBB)));
    }
    // The same run's claims on each board.
    EXPECT_GT(claims[0], 0);
    EXPECT_EQ(claims[0], claims[1]);
}

// A port that holds no boot-mode board behaves exactly as no board at all:
// an empty port, a port on another bus, a port holding another product, and
// the port of a board that has left the bus.
TEST_F(PortTest, PortWithoutBoardIsNoDevice) {
    StartChips({OnPort(RomChip(kRomReply, 1, 2), "1-1"),
                OnPort(json{{"bus", 1}, {"devnum", 3}, {"product", 0xC004}}, "1-2"),
                OnPort(json{{"bus", 1}, {"devnum", 4}, {"faults", {{{"kind", "vanish"}, {"after", 1}}}}}, "1-3")});
    OnPortRun("1-3", {"identify"});
    ASSERT_FALSE(ChipStatus(2)["present"]);
    ClearTranscript();
    for (const std::string port : {"1-7", "2-1", "1-2", "1-3", "1-1.1"}) {
        const auto identify = OnPortRun(port, {"identify"});
        EXPECT_EQ(identify.out, kNoDevice + kCannotFind) << port;
        EXPECT_EQ(identify.status, ShellStatus(kUnreported)) << port;
        const auto scan = OnPortRun(port, {"scan"});
        EXPECT_EQ(scan.out, kNoDevice) << port;
        EXPECT_EQ(scan.status, 0) << port;
        const auto path = OnPortRun(port, {"identify", "path-" + DeviceName(1, 2)});
        EXPECT_EQ(path.status, ShellStatus(kUnreported)) << port;
    }
    EXPECT_TRUE(Transcript().empty()) << json(Transcript()).dump();
}

// The same outputs with no board attached at all (the reference above).
TEST_F(PortTest, NoBoardAtAllGivesTheSameOutput) {
    StartChips({json{{"bus", 1}, {"devnum", 3}, {"product", 0xC004}}});
    const auto identify = RunUpdate({"identify"});
    EXPECT_EQ(identify.out, kNoDevice + kCannotFind);
    EXPECT_EQ(identify.status, ShellStatus(kUnreported));
    EXPECT_EQ(RunUpdate({"scan"}).out, kNoDevice);
}

// ---- malformed settings ------------------------------------------------------

struct MalformedCase {
    std::string name;
    std::string port;
    std::string shown;  // as the message shows it
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class MalformedPort : public PortTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedPort, ClearErrorFailureNothingSent) {
    StartChips({OnPort(RomChip(kRomReply, 1, 2), "1-1")});
    const std::string want = "[update]ERR(L1095):UPDATE_USB_PORT(" + GetParam().shown +
                             ") is not a USB port path like 1-2 or 1-2.3 (bus-port[.port]...)\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"identify"}, std::vector<std::string>{"scan"},
          std::vector<std::string>{"identify", "path-" + DeviceName(1, 2)}}) {
        const auto result = OnPortRun(GetParam().port, args);
        EXPECT_EQ(result.out, want) << args[0];
        EXPECT_EQ(result.status, ShellStatus(-1096)) << args[0];
    }
    EXPECT_TRUE(Transcript().empty()) << json(Transcript()).dump();
}

INSTANTIATE_TEST_SUITE_P(
    Table, MalformedPort,
    ::testing::Values(MalformedCase{"bus_only", "1", "1"}, MalformedCase{"no_port", "1-", "1-"},
                      MalformedCase{"no_bus", "-2", "-2"}, MalformedCase{"port_zero", "1-0", "1-0"},
                      MalformedCase{"bus_zero", "0-1", "0-1"}, MalformedCase{"leading_zero", "1-02", "1-02"},
                      MalformedCase{"trailing_dot", "1-2.", "1-2."}, MalformedCase{"empty_tier", "1-2..3", "1-2..3"},
                      MalformedCase{"letters", "a-b", "a-b"}, MalformedCase{"port_too_large", "1-256", "1-256"},
                      MalformedCase{"bus_too_large", "10000-1", "10000-1"},
                      MalformedCase{"eight_tiers", "1-1.1.1.1.1.1.1.1", "1-1.1.1.1.1.1.1.1"},
                      MalformedCase{"climbs_out", "1-2/../../../tmp", "1-2/../../../tmp"},
                      MalformedCase{"dot_dot", "..", ".."}, MalformedCase{"absolute", "/1-2", "/1-2"},
                      MalformedCase{"blank", "1-2 ", "1-2 "}, MalformedCase{"newline", "1-2\n", "1-2?"},
                      MalformedCase{"escape", "\x1b[2J1-2", "?[2J1-2"},
                      MalformedCase{"interface_name", "1-2:1.0", "1-2:1.0"},
                      MalformedCase{"long", std::string(200, '1'), std::string(48, '1') + "..."}));

}  // namespace
}  // namespace cli_test
