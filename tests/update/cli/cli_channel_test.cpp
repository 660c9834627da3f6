// `update tplcmd | tplstat | bulkcmd | msdev | msget | msset` end to end on a
// bootloader of the virtual chip, waits on the virtual clock.
#include <string>
#include <vector>

#include "cli_device_test.h"
#include "build_tree.h"

namespace cli_test {
namespace {

// Runs the tool's text-command and mass-storage commands against a simulated bootloader and checks
// the output, the exit status and the USB requests seen. A test first starts a chip from the JSON
// of Bootloader, with faults or canned replies merged in, then runs the tool one or more times.
// The transcript keeps growing from run to run, so ClearTranscript has to come before a check that
// concerns only later runs. tplcmd writes its text and polls with control reads, while bulkcmd
// writes its text and polls bulk endpoint 129.
constexpr int kTplCmd = 0x30;
constexpr int kTplStatus = 0x31;
constexpr int kBulkCmd = 0x34;

json Bootloader(json extra = json::object()) {
    extra["stage"] = "tpl";
    return extra;
}

json Faults(std::vector<json> faults) { return json{{"faults", faults}}; }

// The 64 text bytes of a command block.
std::string TextBlock(const std::string& text) {
    // The text must fit in 64 bytes, since the copy does not check; shorter text is followed by
    // zeros, so printenv gives 8 bytes and 56 zeros.
    std::vector<uint8_t> bytes(64, 0);
    std::copy(text.begin(), text.end(), bytes.begin());
    return Hex(bytes);
}

class ChannelCommandTest : public CliDeviceTest {
  protected:
    // `update` with the usleep notes of the preload in its output.
    vchip_test::RunResult RunNotingSleeps(const std::vector<std::string>& args) {
        // Setting LD_PRELOAD replaces the value the tool would inherit, so the chip's own entry is
        // appended; without it the tool would lose that library. The sleep logger goes first, and
        // 11 is the length of "LD_PRELOAD=".
        std::string preload = CLI_SLEEP_LOG_PRELOAD;
        for (const std::string& line : Environment())
            if (line.rfind("LD_PRELOAD=", 0) == 0) preload += ":" + line.substr(11);
        std::vector<std::string> argv = {"/usr/bin/env", "LD_PRELOAD=" + preload, vchip_test::UpdateBinary()};
        argv.insert(argv.end(), args.begin(), args.end());
        return Run(argv);
    }
    // 0x81 is not a control request here but bulk endpoint 129, so it counts reads of the reply;
    // other values count control requests with that code.
    int Count(int request) {
        int n = 0;
        for (const json& entry : Requests()) {
            if (request == 0x81 ? entry["op"] == "bulk" && entry["endpoint"] == 129
                                : entry["op"] == "control" && entry["bRequest"] == request)
                ++n;
        }
        return n;
    }
};

const std::string kTplLine = "ZrvUsbTplCmd = printenv rettemp = 1 buffer = printenv\n";
const std::string kStatusOk = "ZrvUsbReadStatus retusb = 1\n";

TEST_F(ChannelCommandTest, TplcmdReadsTheStatusUntilItAnswers) {
    StartChip(Bootloader(Faults({{{"kind", "control_error"}, {"request", kTplStatus}, {"count", 2}}})));
    const auto result = RunUpdate({"tplcmd", "printenv"});
    const std::string failed = "ZrvUsbReadStatus [LUSB]IOCTL_TPL_STATUS_Handler ret=-32 error_msg=";
    // rfind from position 0 tests only the start. Head and tail are compared separately because
    // the text after "error_msg=" is left open.
    ASSERT_EQ(result.out.rfind(kTplLine + failed, 0), 0u) << result.out;
    const std::string tail = kStatusOk + "reply success \n";
    EXPECT_EQ(result.out.substr(result.out.size() - tail.size()), tail) << result.out;
    // tplcmd exits with the same status on success and on failure, so only the output tells them
    // apart.
    EXPECT_EQ(result.status, ShellStatus(kUnreported));
    const std::vector<json> controls = Controls();
    // One write and three status reads, two of them failing: the command is not sent again.
    ASSERT_EQ(controls.size(), 4u);
    // Bytes 64..67 of the block: wValue 0, wIndex 1 (byte 66 set).
    ExpectControl(controls[0], {kOut, kTplCmd, 0, 1, 64, 50000, TextBlock("printenv")});
    for (int i = 1; i < 4; ++i) ExpectControl(controls[i], {kIn, kTplStatus, 0, 0, 64, 60000});
}

TEST_F(ChannelCommandTest, TplcmdGivesUpAfterFiveStatusReads) {
    // A count of -1 keeps the fault in force through all five reads, so the limit that ends the
    // loop is the tool's.
    StartChip(Bootloader(Faults({{{"kind", "control_error"}, {"request", kTplStatus}, {"count", -1}}})));
    const auto result = RunUpdate({"tplcmd", "printenv"});
    const std::string tail = "retusb = 0\nERR: ZrvUsbTplCmd failed!\n";
    EXPECT_EQ(result.out.substr(result.out.size() - tail.size()), tail) << result.out;
    EXPECT_EQ(result.status, ShellStatus(kUnreported));
    EXPECT_EQ(Count(kTplStatus), 5);
}

TEST_F(ChannelCommandTest, TplcmdWithoutTextSendsItsOwnName) {
    StartChip(Bootloader());
    const auto result = RunUpdate({"tplcmd"});
    EXPECT_EQ(result.out, "ZrvUsbTplCmd = tplcmd rettemp = 1 buffer = tplcmd\n" + kStatusOk +
                              "reply success \n");
    EXPECT_EQ(ChipStatus(0)["tpl_commands"], json::array({"tplcmd"}));
}

TEST_F(ChannelCommandTest, TplstatShowsTheLastAnswer) {
    StartChip(Bootloader(json{{"tpl_replies", json::array({{{"prefix", "printenv"}, {"reply", "failed: no env"}}})}}));
    RunUpdate({"tplcmd", "printenv"});
    // The reply lives in the chip and outlasts the first process. That run's requests are cleared
    // so that ExpectControls sees the single read of tplstat.
    ClearTranscript();
    const auto result = RunUpdate({"tplstat"});
    EXPECT_EQ(result.out, kStatusOk + "reply failed: no env \n");
    EXPECT_EQ(result.status, ShellStatus(kUnreported));
    ExpectControls({{kIn, kTplStatus, 0, 0, 64, 60000}});
}

TEST_F(ChannelCommandTest, StatusWithoutNulIsCutAt64) {
    StartChip(Bootloader(Faults({{{"kind", "no_nul"}, {"request", kTplStatus}, {"text", "ab"}}})));
    const auto result = RunUpdate({"tplstat"});
    std::string text;
    while (text.size() < 64) text += "ab";
    // The 64 bytes hold "ab" 32 times and no terminator, so the tool has to bound the text itself;
    // all 64 characters must show and nothing after them.
    EXPECT_EQ(result.out, kStatusOk + "reply " + text + " \n");
}

TEST_F(ChannelCommandTest, TplstatFailure) {
    StartChip(Bootloader(Faults({{{"kind", "control_stall"}, {"request", kTplStatus}}})));
    const auto result = RunUpdate({"tplstat"});
    const std::string tail = "retusb = 0\nERR: ZrvUsbReadStatus failed!\n";
    EXPECT_EQ(result.out.substr(result.out.size() - tail.size()), tail) << result.out;
    EXPECT_EQ(result.status, ShellStatus(kUnreported));
}

const std::string kBulkLine = "ZrvUsbBulkCmd[disk_initial 0]\n";
const std::string kReplyTag = "[ZrvUsbRom]Inf:";

TEST_F(ChannelCommandTest, BulkcmdSucceedsAtOnce) {
    StartChip(Bootloader());
    const auto result = RunUpdate({"bulkcmd", "disk_initial 0"});
    EXPECT_EQ(result.out, kBulkLine + kReplyTag + "bulkInReply success\n");
    EXPECT_EQ(result.status, 0);
    ExpectControls({{kOut, kBulkCmd, 0, 2, 64, 50000, TextBlock("disk_initial 0")}});
    EXPECT_EQ(Count(0x81), 1);
}

TEST_F(ChannelCommandTest, BulkcmdWaitsOutThreeBusyReplies) {
    StartChip(Bootloader(json{{"bulk_busy", 3}}));
    const auto result = RunNotingSleeps({"bulkcmd", "disk_initial 0"});
    // The note has no newline, so the next line of output follows it directly. Each busy reply is
    // followed by a wait of 3 s, and three of them plus the success make four reads.
    const std::string busy = kReplyTag + "(bootloader)Continue:34 working\n[usleep 3000000]";
    EXPECT_EQ(result.out, kBulkLine + busy + busy + busy + kReplyTag + "bulkInReply success\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(Count(0x81), 4);
}

TEST_F(ChannelCommandTest, BulkcmdGivesUpAfterTwentyMinutes) {
    StartChip(Bootloader(Faults({{{"kind", "busy_forever"}, {"request", kBulkCmd}}})));
    const auto result = RunUpdate({"bulkcmd", "disk_initial 0"});
    // Reads at 0, 3, ..., 1197 s of virtual time; none starts at 1200 s.
    EXPECT_EQ(Count(0x81), 400);
    // The last busy reply is printed as a final answer, with bulkInReply in place of the
    // (bootloader) form used while waiting.
    const std::string tail = kReplyTag + "bulkInReply Continue:34 working\nERR: ZrvUsbBulkCmd failed!\n";
    EXPECT_EQ(result.out.substr(result.out.size() - tail.size()), tail);
    EXPECT_EQ(result.status, ShellStatus(-1326));
}

struct BulkFailCase {
    const char* what;
    json fault;
    std::string message;
};

void PrintTo(const BulkFailCase& c, std::ostream* os) { *os << c.what; }

class BulkcmdFails : public ChannelCommandTest, public ::testing::WithParamInterface<BulkFailCase> {};

TEST_P(BulkcmdFails, WithItsMessage) {
    StartChip(Bootloader(Faults({GetParam().fault})));
    const auto result = RunUpdate({"bulkcmd", "disk_initial 0"});
    // The message is searched for because other lines surround it. A 7-byte success fails on
    // length alone, being under the 11 in the message, and its text is still printed.
    EXPECT_NE(result.out.find(GetParam().message), std::string::npos) << result.out;
    const std::string tail = "ERR: ZrvUsbBulkCmd failed!\n";
    EXPECT_EQ(result.out.substr(result.out.size() - tail.size()), tail) << result.out;
    EXPECT_EQ(result.status, ShellStatus(-1326));
}

INSTANTIATE_TEST_SUITE_P(
    Table, BulkcmdFails,
    ::testing::Values(
        BulkFailCase{"seven_byte_success",
                     {{"kind", "reply"}, {"endpoint", 129}, {"text", "success"}},
                     "[ZrvUsbRom]Err:return len=7 < strLenBusy 11\n[ZrvUsbRom]Inf:bulkInReply success\n"},
        BulkFailCase{"failed_read",
                     {{"kind", "bulk_error"}, {"endpoint", 129}, {"errno", "EIO"}},
                     "[ZrvUsbRom]Err:return len=-1 < strLenBusy 11\n"},
        BulkFailCase{"failed_answer",
                     {{"kind", "reply"}, {"endpoint", 129}, {"text", "failed: bad disk 0123"}},
                     "[ZrvUsbRom]Inf:bulkInReply failed: bad disk 0123\n"},
        BulkFailCase{"command_refused",
                     {{"kind", "control_error"}, {"request", kBulkCmd}},
                     "[ZrvUsbRom]Err:rettemp = 0 buffer = [disk_initial 0]\n"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(ChannelCommandTest, TextOf64CharactersIsRefusedBeforeSending) {
    StartChip(Bootloader());
    // 63 characters leave room for one zero byte in the 64-byte block; 64 would leave none.
    const std::string longest(63, 'a');
    const std::string too_long(64, 'a');
    EXPECT_EQ(RunUpdate({"bulkcmd", longest}).status, 0);
    EXPECT_EQ(RunUpdate({"tplcmd", longest}).status, ShellStatus(kUnreported));
    EXPECT_EQ(Controls().size(), 3u);
    ClearTranscript();
    const auto bulk = RunUpdate({"bulkcmd", too_long});
    EXPECT_EQ(bulk.out, "[update]ERR(L1318):command text of 64 characters is too long, at most 63 are sent\n");
    EXPECT_EQ(bulk.status, ShellStatus(-1319));
    const auto tpl = RunUpdate({"tplcmd", too_long});
    EXPECT_EQ(tpl.out,
              "[update]ERR(L955):command text of 64 characters is too long, at most 63 are sent\n"
              "ERR: ZrvUsbTplCmd failed!\n");
    EXPECT_EQ(tpl.status, ShellStatus(kUnreported));
    ExpectNoRequests();
}

// ---- mass-storage commands: the type is never found ---------------------------

const std::string kNotFound = "[update]No [USB Mass Storage Device] device after scan\ncan not find device\n";

TEST_F(ChannelCommandTest, MassStorageCommandsFindNothing) {
    StartChip(Bootloader());
    for (const char* name : {"msdev", "msget"}) {
        const auto result = RunUpdate({name});
        // Without this a shorter output would make the unsigned subtraction wrap and substr throw.
        ASSERT_GE(result.out.size(), kNotFound.size());
        EXPECT_EQ(result.out.substr(result.out.size() - kNotFound.size()), kNotFound) << name;
        EXPECT_EQ(result.status, ShellStatus(kUnreported)) << name;
        const auto usage = RunUpdate({name, "dev0", "more"});
        EXPECT_EQ(usage.out.rfind("====>Zorvane update USB tool", 0), 0u) << name;
        // Too many words print the usage with status 0 for msdev and msget, while msset below ends
        // with kUnreported in the same case.
        EXPECT_EQ(usage.status, 0) << name;
    }
    const auto msset = RunUpdate({"msset", "setenv a b"});
    EXPECT_EQ(msset.out.substr(msset.out.size() - kNotFound.size()), kNotFound);
    EXPECT_EQ(msset.status, ShellStatus(kUnreported));
    const auto usage = RunUpdate({"msset", "dev0", "a", "b"});
    EXPECT_EQ(usage.out.rfind("====>Zorvane update USB tool", 0), 0u);
    EXPECT_EQ(usage.status, ShellStatus(kUnreported));
    // Covers all the runs above: a bootloader chip is present, yet none of them sends it a
    // request.
    ExpectNoRequests();
}

TEST_F(ChannelCommandTest, MassStorageDeviceWordMustBeDevN) {
    StartChip(Bootloader());
    const auto result = RunUpdate({"msget", "path-" + DeviceName(1, 2)});
    // The "path-" prefix is stripped before the rest is checked. The exact match leaves no room
    // for a scan message, unlike the runs that find no device.
    EXPECT_EQ(result.out, "[update]devPath is [" + DeviceName(1, 2) + "]\nplease input dev_no like 'dev0'\n");
    EXPECT_EQ(result.status, ShellStatus(kUnreported));
}

// msset's only word looks like a device word: it asks first. A closed (or
// empty) standard input is a no, without waiting.
TEST_F(ChannelCommandTest, MssetAsksForConfirmation) {
    StartChips({Bootloader(), Bootloader()});
    const std::string ask = "if you want input cmd \"dev1\" (Y/N): ";
    const auto closed = RunUpdate({"msset", "dev1"});
    EXPECT_EQ(closed.out, ask);
    EXPECT_EQ(closed.status, ShellStatus(kUnreported));
    // The program path arrives as $0, so the shell does not parse it as script text, and the pipe
    // gives the prompt its one-line answer.
    const auto no = Run({"/bin/sh", "-c", "echo n | \"$0\" msset dev1", vchip_test::UpdateBinary()});
    EXPECT_EQ(no.out, ask);
    const auto yes = Run({"/bin/sh", "-c", "echo y | \"$0\" msset dev1", vchip_test::UpdateBinary()});
    // After y the run goes on to the device search, which fails as for the other mass-storage
    // commands.
    EXPECT_EQ(yes.out.rfind(ask, 0), 0u);
    EXPECT_EQ(yes.out.substr(yes.out.size() - kNotFound.size()), kNotFound);
}

}  // namespace
}  // namespace cli_test
