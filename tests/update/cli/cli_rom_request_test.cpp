// The request layer's identify, control write, run, reset and stubs, called by
// a small probe program on the virtual chip: results, record fields, output and
// the exact control transfers.
#include <string>
#include <vector>

#include "claim_holder_client.h"
#include "cli_device_test.h"
#include "build_tree.h"

namespace cli_test {
namespace {

// Runs the probe program as a separate process against a virtual chip and compares its output with
// the transfers the chip recorded. Two parameterised suites share the Probe helper: Requests walks
// a table of inputs on a working chip, and OpenFails repeats requests while another holder has the
// device claimed. Two single tests inject control-transfer faults. In each test the chip must be
// started before Probe runs, and the transfer checks come after it.
class RomRequestTest : public CliDeviceTest {
  protected:
    vchip_test::RunResult Probe(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {CLI_ROM_PROBE};
        argv.insert(argv.end(), args.begin(), args.end());
        return Run(argv);
    }
};

// One row of the Requests table. An empty wire list is itself a check: the request has to finish
// or be refused without a control transfer.
struct ProbeCase {
    const char* what;
    std::vector<std::string> args;
    std::string out;            // exactly, unless prefix_only
    std::vector<Control> wire;  // the control transfers, exactly
    bool prefix_only = false;   // the link's own message holds an address
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case's name in failure
// messages instead of a dump of the struct's bytes.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.what; }

class Requests : public RomRequestTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(Requests, ResultRecordAndWire) {
    const ProbeCase& c = GetParam();
    StartChip(RomChip({2, 3, 5, 0, 0, 0, 0, 9}));
    const auto result = Probe(c.args);
    if (c.prefix_only) {
        // rfind from position 0 can match only at the start, so this is a prefix test that ignores
        // the text after it.
        EXPECT_EQ(result.out.rfind(c.out, 0), 0u) << result.out;
    } else {
        EXPECT_EQ(result.out, c.out);
    }
    // The probe exits with 0 even when a request fails, because the failure is in the printed
    // result. Another status means it found no device or did not accept its arguments.
    EXPECT_EQ(result.status, 0);
    ExpectControls(c.wire);
}

// Comes out before the length is checked, so the refused length 9 still prints it.
const std::string kIdentify = "ZrvUsbIdentifyHost\n";

// The probe presets count to 0xFFFFFFFF, so 4294967295 in a row means the request never wrote it.
// For ctrlwr the first four buffer bytes are the address: 0x12345678 travels as 0x1234 and 0x5678,
// and the data length excludes those bytes. For run, the setup fields carry the address as given,
// while the payload is the marked one in little-endian order: 0x12345610 becomes 10563412. The
// names must stay unique, since they become test names.
INSTANTIATE_TEST_SUITE_P(
    Table, Requests,
    ::testing::Values(
        ProbeCase{"identify_4",
                  {"identify", "4"},
                  kIdentify + "result=0 count=4 bytes=02030500\n",
                  {IdentifyControl(4)}},
        ProbeCase{"identify_8",
                  {"identify", "8"},
                  kIdentify + "result=0 count=8 bytes=0203050000000009\n",
                  {IdentifyControl(8)}},
        ProbeCase{"identify_0",
                  {"identify", "0"},
                  kIdentify + "result=0 count=0 bytes=\n",
                  {IdentifyControl(0)}},
        ProbeCase{"identify_9_refused", {"identify", "9"}, kIdentify + "[LUSB]identify,", {}, true},
        ProbeCase{"ctrlwr_64",
                  {"ctrlwr", "0x12345678", "64"},
                  "result=0 count=64\n",
                  {{kOut, 0x01, 0x1234, 0x5678, 64, 50000, Hex(Counting(0, 64))}}},
        ProbeCase{"ctrlwr_100_sends_64",
                  {"ctrlwr", "0x00010020", "100"},
                  "result=0 count=64\n",
                  {{kOut, 0x01, 0x0001, 0x0020, 64, 50000, Hex(Counting(0, 64))}}},
        ProbeCase{"ctrlwr_address_only",
                  {"ctrlwr", "0x00010020", "0"},
                  "result=0 count=0\n",
                  {{kOut, 0x01, 0x0001, 0x0020, 0, 50000, ""}}},
        ProbeCase{"ctrlwr_3_refused",
                  {"ctrlwr", "0x00010020", "0", "3"},
                  "[LUSB]f(ZrvLibusb/ZrvLibusb)L48, ivlaid, in_buf=0x, in_len=3\n"
                  "result=-2 count=4294967295\n",
                  {}},
        // The run request leaves the count alone and marks bit 4 of the address.
        ProbeCase{
            "run",
            {"run", "0x12345600"},
            "ZrvUsbRunBinCode:ram_addr=12345600\nresult=0 address=12345610 count=4294967295\n",
            {{kOut, 0x05, 0x1234, 0x5600, 4, 50000, "10563412"}}},
        ProbeCase{
            "run_bit_already_set",
            {"run", "0xfffa0010"},
            "ZrvUsbRunBinCode:ram_addr=fffa0010\nresult=0 address=fffa0010 count=4294967295\n",
            {{kOut, 0x05, 0xfffa, 0x0010, 4, 50000, "1000faff"}}},
        ProbeCase{"reset",
                  {"reset"},
                  "reset quellbox device\n[LUSB]Reset Quellbox Device\nresult=0\n",
                  {}},
        ProbeCase{"reset_null_prints_nothing", {"reset-null"}, "result=-1\n", {}},
        ProbeCase{"stubs",
                  {"stubs"},
                  "ZrvGetUpdateComplete L664 not implemented"
                  "ZrvSetFileCopyCompleteEx L732 not implemented|0 0 untouched=1\n",
                  {}},
        ProbeCase{"probes_refuse_only_null", {"probes"}, "1 0 1 0 1 0\n", {}}),
    [](const auto& info) { return std::string(info.param.what); });

// The injected EPIPE hits request 5, the one run sends, yet the result stays 0 and the address is
// still marked: 0x1000 becomes 0x1010.
TEST_F(RomRequestTest, RunIsDoneWhateverTheDeviceAnswers) {
    StartChip(
        json{{"faults",
              json::array({{{"kind", "control_error"}, {"request", 5}, {"errno", "EPIPE"}}})}});
    const auto result = Probe({"run", "0x00001000"});
    EXPECT_EQ(result.out,
              "ZrvUsbRunBinCode:ram_addr=00001000\nresult=0 address=00001010 count=4294967295\n");
}

TEST_F(RomRequestTest, FailedTransfersAreReported) {
    // The fault names no request and has count -1, because it must hit both the identify and the
    // later write, which come from separate processes.
    StartChip(json{
        {"faults", json::array({{{"kind", "control_error"}, {"count", -1}, {"errno", "EIO"}}})}});
    const auto identify = Probe({"identify", "4"});
    EXPECT_EQ(identify.out.rfind(kIdentify + "[LUSB]IOCTL_IDENTIFY_HOST_Handler ret=-5", 0), 0u)
        << identify.out;
    // Here count is 0, not the preset 4294967295: a failed transfer writes it, unlike a failed
    // open. The bytes stay empty because the probe prints them only for result 0.
    EXPECT_NE(identify.out.find("result=-2 count=0 bytes=\n"), std::string::npos) << identify.out;
    const auto write = Probe({"ctrlwr", "0x1000", "8"});
    EXPECT_EQ(write.out.rfind("[LUSB]IOCTL_WRITE_MEM_Handler ret=-5", 0), 0u) << write.out;
    EXPECT_NE(write.out.find("result=-2 count=0\n"), std::string::npos) << write.out;
}

// A device another program holds cannot be opened: each request returns its
// open-failure code, sends nothing and closes nothing it did not open.
struct OpenFailCase {
    std::vector<std::string> args;
    // Compared with the very end of the output, so it must include the closing newline.
    std::string result_line;
};

void PrintTo(const OpenFailCase& c, std::ostream* os) { *os << c.args[0]; }

class OpenFails : public RomRequestTest, public ::testing::WithParamInterface<OpenFailCase> {};

TEST_P(OpenFails, WithTheOpenFailureCode) {
    StartChip(json::object());
    ClaimHolder holder(Environment());
    // Without the claim in place the probe would open the device normally and the expectations
    // below would mean nothing.
    ASSERT_TRUE(holder.held());
    const auto result = Probe(GetParam().args);
    holder.Release();
    // -16 is EBUSY negated, as Linux reports an interface claimed elsewhere.
    EXPECT_NE(result.out.find("[LUSB]Fail in claim interface, ret[-16]"), std::string::npos)
        << result.out;
    const std::string& line = GetParam().result_line;
    // Stops the test before the subtraction below could wrap around and make substr throw.
    ASSERT_GE(result.out.size(), line.size());
    EXPECT_EQ(result.out.substr(result.out.size() - line.size()), line);
    EXPECT_EQ(result.out.find("CloseUsbDevice"), std::string::npos) << result.out;
    // A reset that opens the device prints this text, so its absence shows the request ended
    // earlier.
    EXPECT_EQ(result.out.find("reset quellbox device"), std::string::npos) << result.out;
    ExpectNoRequests();
}

// Reset reports a failed open as -2, the others as -1. The run address stays 00001000, so bit 4 is
// not marked when the open fails.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenFails,
    ::testing::Values(OpenFailCase{{"identify", "4"}, "result=-1 count=4294967295 bytes=\n"},
                      OpenFailCase{{"ctrlwr", "0x1000", "8"}, "result=-1 count=4294967295\n"},
                      OpenFailCase{{"run", "0x1000"},
                                   "result=-1 address=00001000 count=4294967295\n"},
                      OpenFailCase{{"reset"}, "result=-2\n"}));

}  // namespace
}  // namespace cli_test
