// The pieces of burn-all without processes: port texts, the sysfs view of
// the ports, reading the flow's lines, the command line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "flow_progress.h"
#include "options.h"
#include "usb_port.h"

namespace {

namespace fs = std::filesystem;

TEST(UsbPort, ValidTexts) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"1-1", true},         {"1-2.3", true},      {"12-1.2.3.4.5.6.7", true}, {"1-1.2.3.4.5.6.7.8", false},
        {"usb1", false},       {"1-2:1.0", false},   {"1-", false},              {"-1", false},
        {"1-2..3", false},     {"1-2.", false},      {"../1-1", false},          {"1-1/..", false},
        {"", false},           {"1-1234", false},    {"1-1 ", false},            {"1--1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(usb_port_valid(c.text), c.valid) << c.text;
}

class SysfsTree : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("burn-all-sysfs-" + std::to_string(::getpid()));
        fs::remove_all(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    void Device(const std::string& name, const char* vendor, const char* product) {
        const fs::path dir = root_ / "bus/usb/devices" / name;
        fs::create_directories(dir);
        if (vendor) std::ofstream(dir / "idVendor") << vendor << "\n";
        if (product) std::ofstream(dir / "idProduct") << product << "\n";
    }

    fs::path root_;
};

TEST_F(SysfsTree, ListsThePortsOfBootModeDevices) {
    Device("2-1.4", "5a3c", "c003");
    Device("1-1", "5a3c", "c003");
    Device("1-2", "1d6b", "0002");    // another device
    Device("usb1", "5a3c", "c003");   // a root hub is no port
    Device("1-1:1.0", "5a3c", "c003");  // nor is an interface
    Device("1-3", "5a3c", nullptr);   // half written
    Device("1-4", "5a3cx", "c003");
    EXPECT_EQ(usb_boot_ports(root_.string()), (std::vector<std::string>{"1-1", "2-1.4"}));
    EXPECT_TRUE(usb_port_has_boot_device(root_.string(), "2-1.4"));
    EXPECT_FALSE(usb_port_has_boot_device(root_.string(), "1-2"));
    EXPECT_FALSE(usb_port_has_boot_device(root_.string(), "1-9"));
    EXPECT_FALSE(usb_port_has_boot_device(root_.string(), "../../1-1"));
}

TEST_F(SysfsTree, NoTreeNoPorts) { EXPECT_TRUE(usb_boot_ports(root_.string()).empty()); }

TEST(FlowProgress, ReadsTheFlowLines) {
    flow_progress p;
    EXPECT_FALSE(flow_progress_read(p, "MSG[BURN]burn of 2 partition(s) in 14 steps, board dev0"));
    EXPECT_TRUE(flow_progress_read(p, "MSG[BURN][1/14] identify: '/app/update' 'identify' 'dev0' '8'"));
    EXPECT_EQ(p.stage, "ROM");
    EXPECT_EQ(p.step, "identify");
    EXPECT_EQ(p.index, 1);
    EXPECT_EQ(p.total, 14);
    EXPECT_FALSE(p.step_done);
    EXPECT_TRUE(flow_progress_read(p, "MSG[BURN][1/14] identify: done in 0.012 s"));
    EXPECT_TRUE(p.step_done);
    // A poll repeats no line; the same step again changes nothing.
    EXPECT_TRUE(flow_progress_read(p, "MSG[BURN][6/14] wait for BL2: '/app/update' 'identify' 'dev0' '8'"));
    EXPECT_FALSE(flow_progress_read(p, "MSG[BURN][6/14] wait for BL2: '/app/update' 'identify' 'dev0' '8'"));
    EXPECT_EQ(p.stage, "BL2");
    EXPECT_TRUE(flow_progress_read(p, "MSG[BURN][9/14] bulkcmd disk_initial 0: done in 0.001 s (x: y)"));
    EXPECT_EQ(p.step, "bulkcmd disk_initial 0");
    EXPECT_EQ(p.stage, "TPL");
    EXPECT_TRUE(flow_progress_read(
        p, "ERR[BURN][10/14] partition boot failed after 0.100 s: update partition exited with status 12"));
    EXPECT_EQ(p.failed_step, "partition boot");
    EXPECT_EQ(p.reason, "update partition exited with status 12");
    EXPECT_FALSE(flow_progress_read(p, "ERR[BURN]partition boot: update printed:"));
    EXPECT_TRUE(flow_progress_read(p, "ERR[BURN]burn failed at step: partition boot"));
    EXPECT_EQ(p.failed_step, "partition boot");
    EXPECT_EQ(p.reason, "update partition exited with status 12");
    EXPECT_FALSE(p.burn_done);
    EXPECT_TRUE(flow_progress_read(p, "Burn done: 2 partition(s) in 1.23 s"));
    EXPECT_TRUE(p.burn_done);
}

TEST(FlowProgress, ErrorsBeforeAnyStepBecomeTheReason) {
    flow_progress host;
    flow_progress_read(host, "ERR[TLS]f(main)L88: cannot read pkgburner_config/flowpack.zrv");
    flow_progress_read(host, "ERR[TLS]f(main)L99: second");
    EXPECT_EQ(host.reason, "ERR[TLS]f(main)L88: cannot read pkgburner_config/flowpack.zrv");
    flow_progress manifest;
    flow_progress_read(manifest, "ERR[BURN]manifest: partitions[1].name: want 1 to 32 letters");
    EXPECT_EQ(manifest.reason, "manifest: partitions[1].name: want 1 to 32 letters");
    EXPECT_TRUE(manifest.step.empty());
    // Lines that only look alike change nothing.
    flow_progress other;
    for (const char* line : {"MSG[BURN][0/3] x: done in 1 s", "MSG[BURN][4/3] x: done in 1 s", "MSG[BURN][1/3]x",
                             "MSG[BURN][1/3] no command", "[update]mwrite success", "MSG[BURN][1/"}) {
        EXPECT_FALSE(flow_progress_read(other, line)) << line;
    }
    EXPECT_TRUE(other.step.empty());
}

TEST(Options, ParsesAndRefuses) {
    burn_all_options options;
    std::string error;
    ASSERT_TRUE(burn_all_parse({"--port", "1-1", "--port", "1-x", "--wait", "2.5", "--timeout", "30", "--logs", "L",
                                "--pkgburner", "p", "--", "--images", "/i"},
                               options, error))
        << error;
    EXPECT_EQ(options.ports, (std::vector<std::string>{"1-1", "1-x"}));
    EXPECT_EQ(options.wait_seconds, 2.5);
    EXPECT_EQ(options.timeout_seconds, 30);
    EXPECT_EQ(options.logs, "L");
    EXPECT_EQ(options.pkgburner, "p");
    EXPECT_EQ(options.flow_arguments, (std::vector<std::string>{"--images", "/i"}));

    const struct {
        std::vector<std::string> words;
        const char* error;
    } bad[] = {
        {{"--boards", "0"}, "--boards wants a count from 1 to 1000"},
        {{"--boards", "2x"}, "--boards wants a count from 1 to 1000"},
        {{"--wait", "-1"}, "--wait wants seconds (0 or more)"},
        {{"--timeout", "nan"}, "--timeout wants seconds (0 or more)"},
        {{"--port"}, "--port needs a value"},
        {{"--logs", ""}, "--logs needs a value"},
        {{"--device", "dev1"}, "unknown argument --device"},
        {{"--boards", "2", "--port", "1-1"}, "--boards counts discovered boards"},
    };
    for (const auto& c : bad) {
        burn_all_options o;
        EXPECT_FALSE(burn_all_parse(c.words, o, error)) << c.words[0];
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

}  // namespace
