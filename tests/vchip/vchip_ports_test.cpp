// Physical ports of the virtual chips: the sysfs entries the daemon publishes
// and keeps current, chips plugged in late or by `vchip plug`, and bulk data
// paced at a link's rate.
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_bytes.h"
#include "vchip_harness.h"
#include "build_tree.h"

namespace {

using nlohmann::json;
using vchip_test::VchipBinary;

std::string Client() { return VCHIP_TEST_CLIENT; }

// How long a wait for an event may last before the test calls it a hang: a
// guard, far beyond any machine's pace, not a timing check.
constexpr std::chrono::seconds kHangGuard{120};

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using test_bytes::LargeCommand;

// The "time MILLISECONDS" lines of the client's output, in order.
std::vector<long long> Times(const std::string& out) {
    std::vector<long long> times;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("time ", 0) == 0) times.push_back(std::stoll(line.substr(5)));
    return times;
}

class VchipPortsTest : public vchip_test::SharedVchipFixture {
protected:
    std::string Sysfs() const { return StateDir() + "/sysfs"; }
    std::string PortFolder(const std::string& port) const { return Sysfs() + "/bus/usb/devices/" + port; }
    std::vector<std::string> Files(const std::string& folder) const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The entry of a port as a reader of /sys sees it.
    void ExpectEntry(const std::string& port, int bus, int devnum, const std::string& devpath,
                     const std::string& product = "c003") {
        const std::string folder = PortFolder(port);
        EXPECT_EQ(Files(folder), (std::vector<std::string>{"busnum", "devnum", "devpath", "idProduct", "idVendor"}))
            << port;
        EXPECT_EQ(ReadText(folder + "/busnum"), std::to_string(bus) + "\n") << port;
        EXPECT_EQ(ReadText(folder + "/devnum"), std::to_string(devnum) + "\n") << port;
        EXPECT_EQ(ReadText(folder + "/devpath"), devpath + "\n") << port;
        EXPECT_EQ(ReadText(folder + "/idVendor"), "5a3c\n") << port;
        EXPECT_EQ(ReadText(folder + "/idProduct"), product + "\n") << port;
    }
};

TEST_F(VchipPortsTest, EntriesFollowReEnumerationAndLeaveWithTheChip) {
    StartChips({{{"port", "1-4.2"}, {"devnum", 5}},
                {{"faults", {{{"kind", "vanish"}, {"after", 1}}}}},
                {{"bus", 1000}, {"devnum", 7}, {"product", "0xc004"}}});
    EXPECT_EQ(ChipStatus(0)["port"], "1-4.2");
    EXPECT_EQ(ChipStatus(1)["port"], "1-2") << "default: bus and chip index";
    EXPECT_EQ(ChipStatus(2)["port"], "1000-3");
    ExpectEntry("1-4.2", 1, 5, "4.2");
    ExpectEntry("1-2", 1, 2, "2");
    ExpectEntry("1000-3", 1000, 7, "3", "c004");
    const auto environment = Environment();
    EXPECT_NE(std::find(environment.begin(), environment.end(), "UPDATE_SYSFS_ROOT=" + Sysfs()), environment.end());

    // A reset re-enumerates: same port, the new number.
    ASSERT_EQ(Run({Client(), "1", "5", "reset"}).status, 0);
    const int devnum = ChipStatus(0)["devnum"];
    EXPECT_NE(devnum, 5);
    ExpectEntry("1-4.2", 1, devnum, "4.2");
    // Unplugged (the vanish fault): the port is empty.
    Run({Client(), "1", "2", "ctrl-in:0x20:0:0:1"});
    ASSERT_FALSE(ChipStatus(1)["present"]);
    EXPECT_FALSE(std::filesystem::exists(PortFolder("1-2")));
    ExpectEntry("1000-3", 1000, 7, "3", "c004");

    StopChips();
    EXPECT_FALSE(std::filesystem::exists(Sysfs())) << "stop removes the tree";
}

TEST_F(VchipPortsTest, BadPortsAreRefused) {
    const std::vector<std::pair<std::vector<json>, std::string>> cases = {
        {{{{"port", "2-1"}}}, "profile field 'port': '2-1' is not a port path on bus 1"},
        {{{{"port", "1-0"}}}, "profile field 'port'"},
        {{{{"port", "1-2/../.."}}}, "profile field 'port'"},
        {{{{"port", "1-02"}}}, "profile field 'port'"},
        {{{{"port", "1-2.3.4.5.6.7.8.9"}}}, "profile field 'port'"},
        {{{{"port", 12}}}, "profile field 'port'"},
        {{{{"port", "1-3"}}, {{"port", "1-3"}}}, "two chips on port 1-3"},
        {{json::object(), {{"port", "1-1"}}}, "chip 0 would get port 1-1"},
        {{{{"bulk_rate", -1}}}, "profile field 'bulk_rate'"},
        {{{{"attach_after_ms", "soon"}}}, "profile field 'attach_after_ms'"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string dir = Dir() + "/bad" + std::to_string(i);
        std::vector<std::string> argv = {VchipBinary(), "start", "--dir", dir};
        for (size_t p = 0; p < cases[i].first.size(); ++p) {
            const std::string file = Dir() + "/bad" + std::to_string(i) + "-" + std::to_string(p) + ".json";
            std::ofstream(file) << cases[i].first[p].dump();
            argv.insert(argv.end(), {"--profile", file});
        }
        const auto result = Run(argv);
        EXPECT_EQ(result.status, 1) << i;
        EXPECT_NE(result.err.find(cases[i].second), std::string::npos) << i << " -> " << result.err;
        EXPECT_FALSE(std::filesystem::exists(dir + "/vchip.sock")) << i;
        EXPECT_FALSE(std::filesystem::exists(dir + "/sysfs")) << i;
    }
}

// A board plugged in later: neither device file nor port entry until its
// time (real time after the start), then both, with a number of its own.
// What is looked at before its time is looked at with a delay that no run of
// this test reaches; the arrival is waited for, not timed.
TEST_F(VchipPortsTest, ChipAttachesAfterItsDelay) {
    StartChips({json::object(), {{"attach_after_ms", 3'600'000}}});
    EXPECT_FALSE(ChipStatus(1)["present"]);
    EXPECT_FALSE(std::filesystem::exists(PortFolder("1-2")));
    EXPECT_EQ(Run({Client(), "list"}).out, "bus 1 devnum 2 id 5a3c:c003 configs 1 endpoints 81/512 02/512\n");

    // Fresh chips; the delay counts from this reload.
    const auto start = std::chrono::steady_clock::now();
    ReloadChips({json::object(), {{"attach_after_ms", 300}}});
    while (!ChipStatus(1)["present"]) {
        ASSERT_LT(std::chrono::steady_clock::now() - start, kHangGuard) << "the chip never came";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Never early: a later look only finds more time gone by.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    const int devnum = ChipStatus(1)["devnum"];
    EXPECT_EQ(devnum, 3);
    ExpectEntry("1-2", 1, devnum, "2");
    EXPECT_EQ(Run({Client(), "list"}).out,
              "bus 1 devnum 2 id 5a3c:c003 configs 1 endpoints 81/512 02/512\n"
              "bus 1 devnum 3 id 5a3c:c003 configs 1 endpoints 81/512 02/512\n");
}

// Boards plugged into one port one after another: `vchip plug` brings a chip
// in afresh (memory anew, new device number) and its entry appears whole,
// renamed into place; `vchip unplug` takes it away whole; its partition stays
// readable; a port holds one chip at a time.
TEST_F(VchipPortsTest, ChipsArePluggedAndUnpluggedByCommand) {
    StartChips({{{"port", "1-3"}, {"plugged", false}, {"partitions", {{"boot", 4096}}}},
                {{"port", "1-3"}, {"plugged", false}},
                {{"port", "1-4"}}});
    EXPECT_FALSE(ChipStatus(0)["present"]);
    EXPECT_FALSE(std::filesystem::exists(PortFolder("1-3")));
    const auto vchip = [&](const std::string& command, int chip) {
        return Run({VchipBinary(), command, "--dir", StateDir(), "--chip", std::to_string(chip)});
    };
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, (Sysfs() + "/bus/usb/devices").c_str(),
                                  IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE),
              0);
    // The names the devices folder saw, with how: "+" came, "-" went.
    const auto seen = [&] {
        std::vector<std::string> names;
        alignas(inotify_event) char buffer[4096];
        ::fcntl(watch, F_SETFL, O_NONBLOCK);
        for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                const std::string name = event->len > 0 ? event->name : "";
                if (!name.empty() && name[0] != '.') names.push_back(((event->mask & (IN_CREATE | IN_MOVED_TO)) ? "+" : "-") + name);
            }
        }
        return names;
    };

    ASSERT_EQ(vchip("plug", 0).status, 0);
    EXPECT_EQ(seen(), std::vector<std::string>{"+1-3"});
    const int first = ChipStatus(0)["devnum"];
    ExpectEntry("1-3", 1, first, "3");
    // Something in its memory, and a boot partition written by the test.
    EXPECT_NE(Run({Client(), "1", std::to_string(first), "ctrl-out:0x01:0x0010:0x0000:aabbccdd"}).out.find("ctrl-out 4\n"),
              std::string::npos);
    std::ofstream(ChipStatus(0)["partitions"]["boot"]["file"].get<std::string>(), std::ios::in | std::ios::out) << "kept";

    const auto refused = vchip("plug", 1);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("port 1-3 holds chip 0: unplug it first"), std::string::npos) << refused.err;
    EXPECT_EQ(vchip("plug", 0).status, 1) << "plugged in already";

    ASSERT_EQ(vchip("unplug", 0).status, 0);
    EXPECT_EQ(seen(), std::vector<std::string>{"-1-3"});
    EXPECT_FALSE(std::filesystem::exists(PortFolder("1-3")));
    EXPECT_NE(Run({Client(), "1", std::to_string(first), "ctrl-in:0x20:0:0:8"}).status, 0) << "its device file went";
    EXPECT_EQ(vchip("unplug", 0).status, 1) << "not plugged in";
    ASSERT_EQ(Run({VchipBinary(), "dump", "--dir", StateDir(), "--chip", "0", "boot", Dir() + "/boot"}).status, 0);
    EXPECT_EQ(ReadText(Dir() + "/boot").substr(0, 4), "kept");

    // Back again: a new number, memory anew.
    ASSERT_EQ(vchip("plug", 0).status, 0);
    const int second = ChipStatus(0)["devnum"];
    EXPECT_NE(second, first);
    ExpectEntry("1-3", 1, second, "3");
    EXPECT_NE(Run({Client(), "1", std::to_string(second), "ctrl-in:0x02:0x0010:0x0000:4"}).out.find("ctrl-in 4 00000000\n"),
              std::string::npos);
    EXPECT_EQ(ChipStatus(0)["stage"], "rom");
    ::close(watch);
}

// 1,000,000 bytes through a chip paced at 1,000,000 B/s take one second of
// the client's (virtual) time, in both directions; unpaced they take none.
// The client's clock also runs with real time, so each span may exceed the
// link's time by at most the real time the whole run took.
TEST_F(VchipPortsTest, BulkRatePacesTheClientsClock) {
    StartChips({{{"bulk_rate", 1000000}}, {{"devnum", 9}}});
    for (const std::string devnum : {"2", "9"}) {
        const auto start = std::chrono::steady_clock::now();
        const auto result =
            Run({Client(), "1", devnum, "time", "ctrl-out:0x11:4096:25:" + LargeCommand(0x20000, 1000000),
                 "bulk-out:1000000", "time", "ctrl-out:0x12:512:2:" + LargeCommand(0x20000, 500000),
                 "bulk-in:500000", "time"});
        const long long real_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count() + 1;
        ASSERT_EQ(result.status, 0) << result.err;
        const auto times = Times(result.out);
        ASSERT_EQ(times.size(), 3u);
        if (devnum == "2") {
            EXPECT_GE(times[1] - times[0], 1000);
            EXPECT_LE(times[1] - times[0], 1000 + real_ms);
            EXPECT_GE(times[2] - times[1], 500);
            EXPECT_LE(times[2] - times[1], 500 + real_ms);
        } else {
            EXPECT_LE(times[2] - times[0], real_ms);
        }
    }
}

// The burn tool's own clock sees the link's pace: 2 MiB at 512 KiB/s.
TEST_F(VchipPortsTest, PacedBurnTakesTheLinksTime) {
    const json chip = {{"stage", "tpl"}, {"partitions", {{"boot", 4 << 20}}}};
    json paced = chip;
    paced["bulk_rate"] = 512 * 1024;
    StartChips({paced, chip});
    std::ofstream(Dir() + "/boot.img", std::ios::binary) << std::string(2 << 20, 'z');
    const auto slow = Run({vchip_test::UpdateBinary(), "partition", "boot", "boot.img"}, "",
                          {"UPDATE_USB_PORT=1-1"});
    EXPECT_EQ(slow.status, 0) << slow.out;
    EXPECT_NE(slow.out.find("Cost time 4Sec"), std::string::npos) << slow.out;
    const auto fast = Run({vchip_test::UpdateBinary(), "partition", "boot", "boot.img"}, "",
                          {"UPDATE_USB_PORT=1-2"});
    EXPECT_EQ(fast.status, 0) << fast.out;
    EXPECT_NE(fast.out.find("Cost time 0Sec"), std::string::npos) << fast.out;
}

}  // namespace
