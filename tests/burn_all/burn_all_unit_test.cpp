// The pieces of burn-all without processes: port texts, the sysfs view of
// the ports, reading the flow's lines, the command line, a station port's
// rule.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <fstream>
#include <string>
#include <vector>

#include "board_list.h"
#include "board_table.h"
#include "burn_process.h"
#include "burn_recorder.h"
#include "burn_report.h"
#include "flow_progress.h"
#include "options.h"
#include "port_state.h"
#include "record_format.h"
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

// The failed step's output, as the flow quotes it: its first error line is
// what the operator sees; lines before the failure, or once one is taken,
// change nothing.
TEST(FlowProgress, TakesTheFirstErrorLineOfTheFailedStep) {
    flow_progress p;
    EXPECT_FALSE(flow_progress_read(p, "ERR[BURN]  | ERR:too early, no step failed yet"));
    flow_progress_read(p, "MSG[BURN][9/11] partition boot: 'update' 'partition' 'boot' 'boot.img'");
    flow_progress_read(p, "ERR[BURN][9/11] partition boot failed after 0.1 s: update partition exited with status 12");
    EXPECT_FALSE(flow_progress_read(p, "ERR[BURN]partition boot: update printed:"));
    EXPECT_FALSE(flow_progress_read(p, "ERR[BURN]  | [update]download store boot normal 0xc350"));
    EXPECT_TRUE(flow_progress_read(p, "ERR[BURN]  | ERR:write data to media failed"));
    EXPECT_FALSE(flow_progress_read(p, "ERR[BURN]  | [update]ERR(L1111):can not find device"));
    EXPECT_EQ(p.output_error, "ERR:write data to media failed");
    EXPECT_EQ(p.reason, "update partition exited with status 12");

    const struct {
        const char* line;
        bool error;
    } lines[] = {
        {"[update]ERR(L1111):can not find device", true},   {"[ZrvUsbRom]Err:ack is ERR!", true},
        {"[LUSB]Fail in claim interface, ret[-1], err[x]", true}, {"ERR: get info from device failed", true},
        {"[update]mwrite success", false},                   {"This firmware version is 2-3-0-4", false},
    };
    for (const auto& c : lines) EXPECT_EQ(flow_error_line(c.line), c.error) << c.line;
}

// After a reset the board has left the bootloader: its stage reads "done".
TEST(FlowProgress, ResetEndsInDone) {
    flow_progress p;
    flow_progress_read(p, "MSG[BURN][12/12] reset: 'update' 'reset'");
    EXPECT_EQ(p.stage, "TPL");
    flow_progress_read(p, "MSG[BURN][12/12] reset: done in 0.010 s");
    EXPECT_EQ(p.stage, "done");
}

TEST(BoardTable, FailureReasonInRowAndSummary) {
    std::vector<board> boards(1);
    board& b = boards[0];
    b.port = "1-3";
    b.state = board_state::failed;
    b.started = 1;
    b.ended = 3;
    b.exit_status = 207;
    b.log_path = "logs/1-3.log";
    flow_progress_read(b.progress, "MSG[BURN][2/3] partition boot: 'update' 'partition'");
    flow_progress_read(b.progress, "ERR[BURN][2/3] partition boot failed after 0.1 s: update partition exited with status 12");
    flow_progress_read(b.progress, "ERR[BURN]  | ERR:write data to media failed");
    EXPECT_EQ(board_table_row(b),
              "1-3          TPL   partition boot               1/3      FAILED  ERR:write data to media failed\n");
    EXPECT_EQ(board_table_row(b, true),
              "1-3          TPL   partition boot               1/3      \033[31mFAILED  ERR:write data to media "
              "failed\033[0m\n");
    const std::string summary = board_summary(boards, "");
    EXPECT_NE(summary.find("\nfailed: 1-3 at step partition boot: ERR:write data to media failed (update partition "
                           "exited with status 12; pkgburner exit status 207)\n"),
              std::string::npos)
        << summary;
    // Without an error line the flow's reason stands alone.
    b.progress.output_error.clear();
    EXPECT_NE(board_summary(boards, "").find(": update partition exited with status 12 (pkgburner exit status 207)\n"),
              std::string::npos);
    b.state = board_state::ok;
    EXPECT_NE(board_table_row(b, true).find("\033[32mok\033[0m\n"), std::string::npos);
}

TEST(BoardList, ReadsStageAndChipId) {
    const struct {
        const char* output;
        const char* stage;
    } identify[] = {
        {"This firmware version is 2-3-0-0-1-0-0-0\n", "ROM"},
        {"This firmware version is 2-3-0-8\n", "BL2"},
        {"This firmware version is 2-3-0-4-0-0-0-0\n", "TPL"},
        {"[LUSB]Fail in open dev\nThis firmware version is 2-3-0--16\n", "TPL"},
        {"ERR: get info from device failed\n", ""},
        {"This firmware version is 2-3\n", ""},
    };
    for (const auto& c : identify) EXPECT_EQ(board_list_stage(c.output), c.stage) << c.output;
    EXPECT_EQ(board_list_chip_id("[update]get chpid by chip info page\nChipID is:0x1122334455667788990011aa\n"),
              "0x1122334455667788990011aa");
    EXPECT_EQ(board_list_chip_id("[update]ERR(L907):Fail in get chipinfo, want 64, actual 0\n"), "");
    EXPECT_EQ(board_list_chip_id("ChipID is:0x11223344\n"), "");
    // A chip that cannot tell, against a read that failed.
    EXPECT_TRUE(board_list_chip_id_unsupported("[update]ERR(L915):idVer(0x206) cannot support chipid\n"));
    EXPECT_TRUE(board_list_chip_id_unsupported("[update]ERR(L875):romStage not bl1/bl2, cannot support chipid\n"));
    EXPECT_FALSE(board_list_chip_id_unsupported("[update]ERR(L907):Fail in get chipinfo, want 64, actual 0\n"));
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
    EXPECT_FALSE(options.list);
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"list"}, {"--list", "--port", "1-1"}, {"--pkgburner", "p", "list"}}) {
        burn_all_options listing;
        EXPECT_TRUE(burn_all_parse(words, listing, error)) << error;
        EXPECT_TRUE(listing.list) << words[0];
    }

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

// A station port's rule, look by look: what it does and where it goes.
TEST(PortState, LooksAtThePort) {
    using P = port_phase;
    using A = port_action;
    const struct {
        const char* what;
        P phase;
        const char* burned;
        bool boot_device, left, may_start;
        A action;
        P then;
    } cases[] = {
        {"empty port waits", P::waiting, "", false, false, true, A::none, P::waiting},
        {"a board arrives", P::waiting, "", true, false, true, A::burn, P::burning},
        {"a board arrives after a chip burned ok: asked for its id", P::waiting, "ab", true, false, true, A::probe, P::probing},
        {"no start once stopping", P::waiting, "", true, false, false, A::none, P::waiting},
        {"events of a burn's own re-enumerations", P::burning, "", true, true, true, A::none, P::burning},
        {"a probe runs", P::probing, "ab", false, true, true, A::none, P::probing},
        {"ok board stays in place", P::ok, "ab", true, false, true, A::none, P::ok},
        {"failed board stays in place", P::failed, "", true, false, true, A::none, P::failed},
        {"failed board pulled out", P::failed, "", false, true, true, A::none, P::waiting},
        {"failed board left and another is there already", P::failed, "", true, true, true, A::burn, P::burning},
        {"ok board left and one is back already", P::ok, "ab", true, true, true, A::probe, P::probing},
        {"ok board seen gone by a rescan", P::ok, "ab", false, false, true, A::none, P::waiting},
    };
    for (const auto& c : cases) {
        port_state port{c.phase, c.burned};
        EXPECT_EQ(port_looked_at(port, c.boot_device, c.left, c.may_start), c.action) << c.what;
        EXPECT_EQ(port.phase, c.then) << c.what;
    }
}

TEST(PortState, BurnEndsAndProbes) {
    port_state port{port_phase::burning, ""};
    port_burn_ended(port, true, "ab");
    EXPECT_EQ(port.phase, port_phase::ok);
    EXPECT_EQ(port.burned_chip, "ab");
    const struct {
        const char* what;
        const char* read;
        bool may_start;
        port_action action;
        port_phase then;
        const char* remembered;
    } cases[] = {
        {"the same chip back: held, not burned", "ab", true, port_action::none, port_phase::ok, "ab"},
        {"another chip: burned", "cd", true, port_action::burn, port_phase::burning, ""},
        {"a chip that cannot tell: new, burned", "", true, port_action::burn, port_phase::burning, ""},
        {"another chip while stopping", "cd", false, port_action::none, port_phase::waiting, ""},
    };
    for (const auto& c : cases) {
        port_state probing{port_phase::probing, "ab"};
        EXPECT_EQ(port_probed(probing, c.read, c.may_start), c.action) << c.what;
        EXPECT_EQ(probing.phase, c.then) << c.what;
        EXPECT_EQ(probing.burned_chip, c.remembered) << c.what;
    }
    // The board pulled out while it was asked (the probe then reads nothing,
    // or the id of a board that has gone): not taken for a new board; the
    // port waits, and a board there then is asked again.
    for (const char* read : {"", "ab", "cd"}) {
        port_state probing{port_phase::probing, "ab"};
        EXPECT_EQ(port_looked_at(probing, false, true, true), port_action::none);
        EXPECT_EQ(port_looked_at(probing, true, false, true), port_action::none);
        EXPECT_EQ(port_probed(probing, read, true), port_action::none) << read;
        EXPECT_EQ(probing.phase, port_phase::waiting) << read;
        EXPECT_EQ(probing.burned_chip, "ab") << read;
        EXPECT_EQ(port_looked_at(probing, true, false, true), port_action::probe) << read;
        EXPECT_EQ(port_probed(probing, "ab", true), port_action::none) << read;
        EXPECT_EQ(probing.phase, port_phase::ok) << read;
    }
    // A failed burn remembers no chip: the next board is burned unasked.
    port_burn_ended(port, false, "ab");
    EXPECT_EQ(port.phase, port_phase::failed);
    EXPECT_EQ(port.burned_chip, "");
}

// A board that went while it burned: the one on the port at the burn's end
// is asked for its chip id, and held as that burn ended unless it is
// another chip.
TEST(PortState, AsksAboutTheBoardFoundWhenItsBoardWentDuringTheBurn) {
    const struct {
        const char* what;
        bool ok;
        const char* ended_chip;  // as the burn reported it
        const char* read;        // what the port's board then tells
        port_action asked;       // at the look after the burn's end
        port_action action;      // once it told
        port_phase then;
    } cases[] = {
        {"failed, the same chip back", false, "ab", "ab", port_action::probe, port_action::none, port_phase::failed},
        {"failed, cannot tell now", false, "ab", "", port_action::probe, port_action::none, port_phase::failed},
        {"failed, another chip in its place", false, "ab", "cd", port_action::probe, port_action::burn, port_phase::burning},
        {"ok, the same chip back", true, "ab", "ab", port_action::probe, port_action::none, port_phase::ok},
        {"ok, another chip in its place", true, "ab", "cd", port_action::probe, port_action::burn, port_phase::burning},
        {"failed before its chip id was read, cannot tell now", false, "", "", port_action::probe, port_action::none, port_phase::failed},
        {"failed before its chip id was read, a chip that tells", false, "", "cd", port_action::probe, port_action::burn, port_phase::burning},
    };
    for (const auto& c : cases) {
        port_state port{port_phase::waiting, ""};
        ASSERT_EQ(port_looked_at(port, true, false, true), port_action::burn) << c.what;
        EXPECT_EQ(port_looked_at(port, false, true, true), port_action::none) << c.what;
        EXPECT_EQ(port_looked_at(port, true, true, true), port_action::none) << c.what;
        port_burn_ended(port, c.ok, c.ended_chip);
        EXPECT_EQ(port_looked_at(port, true, false, true), c.asked) << c.what;
        if (c.asked == port_action::probe) {
            EXPECT_EQ(port_probed(port, c.read, true), c.action) << c.what;
        }
        EXPECT_EQ(port.phase, c.then) << c.what;
        // Asked once: the next look holds the board (or lets the burn run).
        EXPECT_EQ(port_looked_at(port, true, false, true), port_action::none) << c.what;
    }
    // Without a departure during the burn nothing is asked.
    port_state stayed{port_phase::burning, ""};
    port_burn_ended(stayed, false, "ab");
    EXPECT_EQ(port_looked_at(stayed, true, false, true), port_action::none);
    EXPECT_EQ(stayed.phase, port_phase::failed);
}

// The burn's report pipe: what the records keep, and the bytes of each
// partition transfer with its rate; anything else is ignored.
TEST(BurnReport, ReadsRecordFactsAndTransferBytes) {
    burn_record record;
    flow_progress p;
    const struct {
        const char* line;
        report_effect effect;
    } lines[] = {
        {"flow\tboard-x\t2.1", report_effect::record},
        {"chip_id\tA0A1A2", report_effect::record},
        {"chip_id\tnot hex", report_effect::none},
        {"partition\tboot\t16777216\tcrc:0x1234abcd\tyes\t0.400", report_effect::record},
        {"partition\tboot\t16777216\tcrc:0x1234abcd\tmaybe\t0.400", report_effect::none},
        {"progress\tboot\twrite\t0\t16777216", report_effect::progress},
        {"progress\tboot\twrite\t20\t10", report_effect::none},        // more done than in all
        {"progress\tboot\terase\t0\t10", report_effect::none},         // no such phase
        {"progress\tboot\twrite\t-1\t10", report_effect::none},
        {"progress\tboot\twrite\t1e3\t10000", report_effect::none},
        {"progress\tboot\twrite\t0\t10\textra", report_effect::none},
        {"progress\t\twrite\t0\t10", report_effect::none},
        {"something else", report_effect::none},
        {"", report_effect::none},
    };
    for (const auto& c : lines) EXPECT_EQ(burn_report_line(record, p, c.line, 10.0), c.effect) << c.line;
    EXPECT_EQ(record.flow_name, "board-x");
    EXPECT_EQ(record.chip_id, "a0a1a2");
    ASSERT_EQ(record.partitions.size(), 1u);
    EXPECT_EQ(record.partitions[0].verified, "yes");
    // The transfer begun at 10.0 s, half done 0.2 s later: 8 MiB in 0.2 s.
    EXPECT_EQ(p.transfer, "boot");
    EXPECT_EQ(p.transfer_done, 0u);
    EXPECT_EQ(burn_report_line(record, p, "progress\tboot\twrite\t8388608\t16777216", 10.2), report_effect::progress);
    EXPECT_EQ(p.transfer_done, 8388608u);
    EXPECT_NEAR(p.transfer_rate, 8388608 / 0.2, 1);
    // The read-back is a transfer of its own: its rate starts again.
    EXPECT_EQ(burn_report_line(record, p, "progress\tboot\tread\t0\t16777216", 10.5), report_effect::progress);
    EXPECT_EQ(p.transfer_phase, "read");
    EXPECT_EQ(p.transfer_rate, 0);
}

// Lines arrive on the pipe in any pieces; a part line waits for its end.
TEST(BurnReport, ReadsWholeLinesFromThePipe) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_NONBLOCK), 0);
    int fd = ends[0];
    std::string pending;
    burn_record record;
    flow_progress p;
    ASSERT_EQ(::write(ends[1], "chip_id\tc0ffee\nprogress\tboot\twr", 31), 31);
    EXPECT_FALSE(burn_report_read(fd, pending, record, p, 1.0));
    EXPECT_EQ(record.chip_id, "c0ffee");
    EXPECT_TRUE(p.transfer.empty());
    ASSERT_EQ(::write(ends[1], "ite\t4096\t8192\n", 14), 14);
    EXPECT_TRUE(burn_report_read(fd, pending, record, p, 1.5));
    EXPECT_EQ(p.transfer_done, 4096u);
    EXPECT_GE(fd, 0);
    ::close(ends[1]);
    EXPECT_FALSE(burn_report_read(fd, pending, record, p, 2.0));
    EXPECT_EQ(fd, -1);
}

// A running board's row shows its transfer's bytes and rate, only while the
// step of that transfer runs.
TEST(BoardTable, RowShowsTheBytesOfTheTransfer) {
    board b;
    b.port = "1-1";
    b.state = board_state::running;
    flow_progress_read(b.progress, "MSG[BURN][10/14] partition boot: 'update' 'partition'");
    burn_record record;
    burn_report_line(record, b.progress, "progress\tboot\twrite\t0\t16777216", 10.0);
    EXPECT_EQ(board_table_row(b),
              "1-1          TPL   partition boot               9/14     running  boot 0.0/16.0 MiB\n");
    burn_report_line(record, b.progress, "progress\tboot\twrite\t12582912\t16777216", 10.25);
    EXPECT_EQ(board_table_row(b),
              "1-1          TPL   partition boot               9/14     running  boot 12.0/16.0 MiB 50 MB/s\n");
    // Small images in KiB, slow rates with a decimal.
    burn_report_line(record, b.progress, "progress\tboot\twrite\t0\t100000", 20.0);
    burn_report_line(record, b.progress, "progress\tboot\twrite\t50000\t100000", 20.1);
    EXPECT_NE(board_table_row(b).find("running  boot 48.8/97.7 KiB 0.5 MB/s\n"), std::string::npos) << board_table_row(b);
    // Another step: the bytes go.
    flow_progress_read(b.progress, "MSG[BURN][14/14] reset: 'update' 'reset'");
    EXPECT_EQ(board_transfer_text(b), "");
    b.state = board_state::ok;
    flow_progress_read(b.progress, "MSG[BURN][10/14] partition boot: 'update' 'partition'");
    EXPECT_EQ(board_transfer_text(b), "");
}


// CSV of the records: text that a spreadsheet would run as a formula stays
// text (a leading quote); plain text and the numbers stay as they are.
TEST(RecordsCsv, CellsThatLookLikeFormulasStayText) {
    const struct {
        const char* station;
        const char* cell;
    } cases[] = {
        {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
        {"+1+cmd|' /C calc'!A0", "'+1+cmd|' /C calc'!A0"},
        {"-2+3", "'-2+3"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\t=1", "'\t=1"},
        {"\r=1", "\"'\r=1\""},
        {"line-1", "line-1"},
        {"a=b", "a=b"},
    };
    for (const auto& c : cases) {
        burn_record r;
        r.id = 7;
        r.station = c.station;
        r.port = "1-1";
        r.started = "2026-05-04T10:00:00.000Z";
        r.ended = "2026-05-04T10:00:01.500Z";
        r.result = "ok";
        const std::string text = records_text({r}, record_format::csv);
        const std::string row = text.substr(text.find('\n') + 1);
        EXPECT_EQ(row.substr(0, row.find(",1-1,")), std::string("7,") + c.cell) << c.station;
        EXPECT_NE(row.find(",1.500,ok,"), std::string::npos) << row;
    }
}


// A records store that takes nothing until the test opens its gate, and
// notes what it takes.
struct StoreGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int calls = 0;
    std::vector<std::string> log;
};

class GatedStore : public record_store {
public:
    explicit GatedStore(std::shared_ptr<StoreGate> gate) : gate_(std::move(gate)) {}
    bool burn_started(burn_record& record, std::string&) override {
        std::unique_lock lock = Pass();
        record.id = ++next_id_;
        gate_->log.push_back("start " + record.port + " #" + std::to_string(record.id));
        return true;
    }
    bool burn_ended(burn_record& record, std::string&) override {
        std::unique_lock lock = Pass();
        gate_->log.push_back("end " + record.port + " #" + std::to_string(record.id) + " " + record.result);
        return true;
    }
    bool mark_interrupted(const std::string&, const std::function<bool(const std::string&)>&, int& marked,
                          std::string&) override {
        marked = 0;
        return true;
    }
    bool query(const record_filter&, std::vector<burn_record>&, std::string& error) override {
        error = "not here";
        return false;
    }

private:
    std::unique_lock<std::mutex> Pass() {
        std::unique_lock lock(gate_->mutex);
        ++gate_->calls;
        gate_->changed.notify_all();
        gate_->changed.wait(lock, [&] { return gate_->open; });
        return lock;
    }
    std::shared_ptr<StoreGate> gate_;
    int64_t next_id_ = 0;
};

class BlockedStore : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(recorder_.open(std::make_unique<GatedStore>(gate_), "gated store", "line-1", error)) << error;
    }
    // One burn on `port`, started and ended as the driver does.
    void Burn(const std::string& port, board_state result) {
        board b;
        b.port = port;
        b.log_path = "logs/" + port + ".log";
        recorder_.started(b, "/nonexistent/pkgburner");
        b.state = result;
        recorder_.ended(b, false);
    }
    void OpenGate() {
        std::lock_guard lock(gate_->mutex);
        gate_->open = true;
        gate_->changed.notify_all();
    }

    std::shared_ptr<StoreGate> gate_ = std::make_shared<StoreGate>();
    burn_recorder recorder_;
};

// Burns start and end while the store takes nothing (the writer waits in
// it); once it takes again every record is stored, in order, each end with
// its own start.
TEST_F(BlockedStore, BurnsGoOnAndEveryRecordIsStoredOnceItResumes) {
    Burn("1-1", board_state::ok);
    {
        std::unique_lock lock(gate_->mutex);
        gate_->changed.wait(lock, [&] { return gate_->calls > 0; });
    }
    Burn("1-2", board_state::failed);
    Burn("1-1", board_state::ok);
    OpenGate();
    std::string report;
    EXPECT_TRUE(recorder_.finish(report)) << report;
    EXPECT_EQ(report, "");
    std::lock_guard lock(gate_->mutex);
    EXPECT_EQ(gate_->log, (std::vector<std::string>{"start 1-1 #1", "end 1-1 #1 ok", "start 1-2 #2", "end 1-2 #2 failed",
                                                    "start 1-1 #3", "end 1-1 #3 ok"}));
}

// A store that never takes anything again: the end waits only its bound,
// then says which burns are not stored, whole.
TEST_F(BlockedStore, TheEndWaitsABoundedTimeAndReportsWhatIsNotStored) {
    Burn("1-1", board_state::ok);
    Burn("1-2", board_state::failed);
    std::string report;
    EXPECT_FALSE(recorder_.finish(report, 0.05));
    EXPECT_NE(report.find("RECORDS FAILED"), std::string::npos) << report;
    EXPECT_NE(report.find("2 burn(s) are not stored"), std::string::npos) << report;
    EXPECT_NE(report.find("\"port\":\"1-1\""), std::string::npos) << report;
    EXPECT_NE(report.find("\"port\":\"1-2\""), std::string::npos) << report;
    EXPECT_NE(report.find("\"result\":\"failed\""), std::string::npos) << report;
    OpenGate();
}

// A station starts one port's burn while it holds other ports' locks. Once
// burn_spawn has returned, no copy of burn-all may still hold them: when
// such a port's burn ends, its next burn takes the lock at once (a child of
// fork that had not reached exec yet kept it, and the next burn failed with
// "another burn is running").
TEST(BurnSpawn, NoChildHoldsAnotherPortsLock) {
    const fs::path lock = fs::temp_directory_path() / ("burn_all_unit_lock_" + std::to_string(::getpid()));
    sigset_t mask;
    sigemptyset(&mask);
    for (int round = 0; round < 20; ++round) {
        const int held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
        burn_spawn_request request{"/bin/sh", {"-c", "exit 0"}, "1-1", -1, mask};
        burn_spawned spawned;
        std::string error;
        ASSERT_TRUE(burn_spawn(request, spawned, error)) << error;
        ::close(held);
        const int next = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_EQ(::flock(next, LOCK_EX | LOCK_NB), 0) << "round " << round;
        ::close(next);
        int status = 0;
        ::waitpid(spawned.pid, &status, 0);
        ::close(spawned.output);
        ::close(spawned.report);
    }
    fs::remove(lock);
}

}  // namespace
