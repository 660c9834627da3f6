// The device link on the wire: the probe program (real libusb-0.1, the link
// library) against the virtual chip, with assertions on what the probe
// printed and on the exact control transfers in the chip's transcript.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "control_transfers.h"
#include "test_bytes.h"
#include "vchip_harness.h"
#include "build_tree.h"

namespace {

using nlohmann::json;

using vchip_test::Control;

// Runs a probe program against a virtual chip and checks both the text it prints and the transfers
// the chip records. Each test first starts the chip, optionally seeded with memory, pages, faults
// or several devices, then passes the probe its request as text arguments. The transcript grows
// from run to run, so tests that judge one run alone clear it first, while chip memory and fault
// counts carry on. Bytes are handled as hex text, two digits each, which lets expected values be
// built by joining strings.
std::string Repeat(const std::string& hex, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += hex;
    return text;
}

// Hex of bytes first, first+1, ... (wrapping), `count` of them.
std::string Counting(int first, int count) { return test_bytes::Hex(test_bytes::Counting(first, count)); }

using test_bytes::TextHex;

// A 128-byte large-memory / media-read record: total length at bytes 4..7,
// block size at 64..65.
std::string LargeRecord(uint32_t total, uint16_t block) {
    // The pieces must add up to 128 bytes: 4 zero, 4 of total, 56 zero, 2 of block size, 62 zero.
    // Changing one length shifts the fields behind it.
    std::string hex = "00000000";
    // Eight hex digits for four bytes plus the terminator; the two-byte block size reuses the same
    // buffer.
    char word[9];
    // Lowest byte first, so a total of 0x1001 becomes 01100000.
    snprintf(word, sizeof word, "%02x%02x%02x%02x", total & 0xFF, (total >> 8) & 0xFF,
             (total >> 16) & 0xFF, total >> 24);
    hex += word;
    hex += Repeat("00", 56);
    snprintf(word, sizeof word, "%02x%02x", block & 0xFF, block >> 8);
    hex += word;
    hex += Repeat("00", 62);
    return hex;
}

// Shared base for the tests below: it puts the probe's path in front of the arguments and reads
// back what the chip recorded. It keeps no state of its own, so whatever lasts between runs lives
// in the inherited fixture.
class LinkDeviceTest : public vchip_test::SharedVchipFixture {
protected:
    vchip_test::RunResult Probe(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {LINK_PROBE_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return Run(argv);
    }

    // Narrows the recorded requests to control transfers. An empty result is how the tests prove
    // that a refusal happened before anything was sent.
    std::vector<json> Controls() { return vchip_test::ControlEntries(Requests()); }

    static void ExpectControl(const json& entry, const Control& want) {
        vchip_test::ExpectControl(entry, want);
    }

    void ExpectControls(const std::vector<Control>& want) {
        vchip_test::ExpectControls(Requests(), want);
    }
};

// One control code through one dispatcher, and what it must put on the wire.
struct IoctlCase {
    const char* what;
    const char* dispatcher;
    const char* code;
    // May be empty; the test then passes the single byte 00 in its place, and in_len still says 0.
    std::string in_hex;
    // Lengths stay as text because they go straight onto the probe's command line. in_len is given
    // apart from the hex, so the two need not agree.
    const char* in_len;
    // The word null asks for no output buffer, which the probe then prints as out=null.
    const char* out_len;
    // Meaning depends on the code: the Ex status read turns 3 into a 3000 ms timeout, the media
    // codes use 7000 as milliseconds directly, and the bulk commands keep 50000 whatever is given.
    const char* extra;
    // An empty string means the output is not compared, not that the probe must stay silent.
    std::string want_printed;          // the probe's stdout, exactly
    std::optional<Control> want_wire;  // nullopt: nothing may be sent
};

// Builds the table of accepted and refused requests. Addresses are stored lowest byte first and
// travel split in two: 78563412 is 0x12345678, sent as value 0x1234 and index 0x5678.
std::vector<IoctlCase> IoctlCases() {
    // The first four bytes are the address 0x00010000, the other 196 are data. Only the first 64
    // data bytes are expected on the wire, so the count is 64 and not 200.
    const std::string write_200 = "00000100" + Counting(0, 196);
    // 8 characters and 56 zeros fill the 64-byte command field. The last four bytes are not sent
    // as data but become value 0x0201 and index 0x0403.
    const std::string tpl_record = TextHex("printenv") + Repeat("00", 56) + "01020304";
    // 14 characters and 50 zeros make the 64-byte field, followed by four more bytes. Unlike the
    // text command, the bulk commands send value 0 and index 2.
    const std::string bulk_record = TextHex("disk_initial 0") + Repeat("00", 50) + "00000000";
    // For the large transfers the value is the block size and the index the number of blocks,
    // rounded up: 0x10000 / 0x1000 gives 16, 0x1001 / 0x1000 gives 2, and a total of 0 gives 0.
    // Block sizes 0 and 5000 fall back to 4096, as does a 16-byte record, which ends before the
    // block size field. Only the first 16 bytes of the record are sent.
    return {
        {"read mem asks at most 64 bytes", "basic", "0x80002000", "00100000", "4", "100", "0",
         "", Control{0xC0, 0x02, 0x0000, 0x1000, 64, 50000, std::nullopt}},
        {"write mem with no data", "basic", "0x80002004", "78563412", "4", "null", "0",
         "ret=1 count=0 in=78563412 out=null\n",
         Control{0x40, 0x01, 0x1234, 0x5678, 0, 50000, ""}},
        {"write mem cut to 64 bytes", "ex", "0x80002004", write_200, "200", "null", "0",
         "ret=1 count=64 in=" + write_200 + " out=null\n",
         Control{0x40, 0x01, 0x0001, 0x0000, 64, 50000, Counting(0, 64)}},
        {"write mem refused", "basic", "0x80002004", "000000", "3", "null", "0",
         "[LUSB]f(ZrvLibusb/ZrvLibusb)L48, ivlaid, in_buf=0x, in_len=3\n"
         "ret=0 count=untouched in=000000 out=null\n",
         std::nullopt},
        {"run sets bit 4 and leaves the count", "basic", "0x8000200C", "00563412", "4", "null",
         "0", "ret=1 count=untouched in=10563412 out=null\n",
         Control{0x40, 0x05, 0x1234, 0x5600, 4, 50000, "10563412"}},
        {"large read 0x10000 / 0x1000", "basic", "0x80002010", LargeRecord(0x10000, 0x1000),
         "128", "null", "0", "", Control{0x40, 0x12, 0x1000, 16, 16, 50000,
                                         LargeRecord(0x10000, 0x1000).substr(0, 32)}},
        {"large write 0x1001", "basic", "0x80002014", LargeRecord(0x1001, 0x1000), "128", "null",
         "0", "", Control{0x40, 0x11, 0x1000, 2, 16, 50000, std::nullopt}},
        {"large write of nothing", "basic", "0x80002014", LargeRecord(0, 0x1000), "128", "null",
         "0", "", Control{0x40, 0x11, 0x1000, 0, 16, 50000, std::nullopt}},
        {"large block 0 becomes 4096", "basic", "0x80002010", LargeRecord(0x10000, 0), "128",
         "null", "0", "", Control{0x40, 0x12, 4096, 16, 16, 50000, std::nullopt}},
        {"large block 5000 becomes 4096", "basic", "0x80002010", LargeRecord(0x10000, 5000),
         "128", "null", "0", "", Control{0x40, 0x12, 4096, 16, 16, 50000, std::nullopt}},
        {"large 16-byte record uses 4096", "basic", "0x80002010",
         LargeRecord(0x10000, 512).substr(0, 32), "16", "null", "0", "",
         Control{0x40, 0x12, 4096, 16, 16, 50000, std::nullopt}},
        {"large record between 16 and 66 bytes refused", "basic", "0x80002010",
         LargeRecord(0x10000, 512).substr(0, 64), "32", "null", "0",
         "ret=0 count=untouched in=" + LargeRecord(0x10000, 512).substr(0, 64) + " out=null\n",
         std::nullopt},
        {"identify refuses 9 bytes", "basic", "0x80002024", "", "0", "9", "0", "",
         std::nullopt},
        {"identify of 0 bytes", "basic", "0x80002024", "", "0", "0", "0",
         "ret=1 count=0 in= out=\n", Control{0xC0, 0x20, 0, 0, 0, 5000, ""}},
        {"identify of 8 bytes", "basic", "0x80002024", "", "0", "8", "0",
         "ret=1 count=8 in= out=0203000000000000\n",
         Control{0xC0, 0x20, 0, 0, 8, 5000, "0203000000000000"}},
        {"text command", "basic", "0x80002040", tpl_record, "68", "null", "0", "",
         Control{0x40, 0x30, 0x0201, 0x0403, 64, 50000, tpl_record.substr(0, 128)}},
        {"status read, basic: 60 s", "basic", "0x80002044", "01020304", "4", "64", "0", "",
         Control{0xC0, 0x31, 0x0201, 0x0403, 64, 60000, std::nullopt}},
        {"status read, Ex: extra seconds", "ex", "0x80002044", "01020304", "4", "64", "3", "",
         Control{0xC0, 0x31, 0x0201, 0x0403, 64, 3000, std::nullopt}},
        {"media write marks bytes 16..19", "ex", "0x80002048", Repeat("ff", 32), "32", "null",
         "7000", "",
         Control{0x40, 0x32, 1, 0xFFFF, 32, 7000, Repeat("ff", 16) + "ef000001" + Repeat("ff", 12)}},
        {"media write refused", "ex", "0x80002048", Repeat("00", 31), "31", "null", "7000", "",
         std::nullopt},
        {"media read", "ex", "0x8000204C", LargeRecord(0x20000, 0x1000), "128", "null", "9000",
         "", Control{0xC0, 0x33, 0x1000, 32, 16, 9000, std::nullopt}},
        {"bulk command ignores extra", "ex", "0x80002050", bulk_record, "68", "null", "1234", "",
         Control{0x40, 0x34, 0, 2, 64, 50000, bulk_record.substr(0, 128)}},
        {"second bulk command", "ex", "0x80002054", bulk_record, "68", "null", "1234", "",
         Control{0x40, 0x35, 0, 2, 64, 50000, bulk_record.substr(0, 128)}},
        {"basic refuses a media code silently", "basic", "0x80002048", Repeat("00", 32), "32",
         "null", "0", "ret=0 count=untouched in=" + Repeat("00", 32) + " out=null\n",
         std::nullopt},
        {"basic refuses a number without a code", "basic", "0x80002028", "00000000", "4", "4",
         "0", "ret=0 count=untouched in=00000000 out=00000000\n", std::nullopt},
        {"fill memory is never sent", "basic", "0x80002008", "00000000", "4", "4", "0",
         "ret=0 count=untouched in=00000000 out=00000000\n", std::nullopt},
        {"Ex names a code outside its set", "ex", "0x80002000", "00100000", "4", "64", "0",
         "[LUSB]unknown control code 0x80002000\nret=0 count=untouched in=00100000 out=" +
             Repeat("00", 64) + "\n",
         std::nullopt},
    };
}

// One chip serves the whole table, and the trace names the failing case because every row shares
// the same assertions.
TEST_F(LinkDeviceTest, EveryControlCodeOnTheWire) {
    StartChip(json::object());
    for (const IoctlCase& c : IoctlCases()) {
        SCOPED_TRACE(c.what);
        // Without this the transfers of earlier rows would still be in the transcript and each
        // exact comparison after the first would fail.
        ClearTranscript();
        // An empty hex string is replaced by one byte so that the argument positions hold; the
        // length of 0 that follows is what the call acts on.
        const auto result = Probe({"ioctl", c.dispatcher, c.code, c.in_hex.empty() ? "00" : c.in_hex,
                                   c.in_len, c.out_len, c.extra});
        // The exit status is 0 for refused requests too, since a refusal is reported in the
        // printed ret and not by the process.
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        if (!c.want_printed.empty()) {
            EXPECT_EQ(result.out, c.want_printed);
        }
        if (c.want_wire) {
            ExpectControls({*c.want_wire});
        } else {
            // A refusal has to come before the transfer: a request that was sent and then failed
            // would leave an entry here.
            EXPECT_TRUE(Controls().empty());
        }
    }
}

// These messages contain a buffer address that changes between runs, so the table leaves their
// text unchecked and this test matches the fixed parts on either side of it.
TEST_F(LinkDeviceTest, RefusalMessagesNameTheInput) {
    StartChip(json::object());
    auto identify = Probe({"ioctl", "basic", "0x80002024", "00", "0", "9"});
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(identify.out.rfind("[LUSB]identify,0x", 0), 0u) << identify.out;
    EXPECT_NE(identify.out.find(",9(max 8)\nret=0 count=untouched"), std::string::npos)
        << identify.out;
    auto media = Probe({"ioctl", "ex", "0x80002048", "00", "31", "null", "7000"});
    EXPECT_EQ(media.out.rfind("[LUSB]in_buf=0x", 0), 0u) << media.out;
    EXPECT_NE(media.out.find(", in_len=31\nret=0"), std::string::npos) << media.out;
    EXPECT_TRUE(Controls().empty());
}

// Asks for 100 bytes where one transfer carries at most 64. The chip holds all 100, so the 36
// zeros at the end show that the call stopped at its own limit and left the rest of the buffer
// alone.
TEST_F(LinkDeviceTest, ReadMemReportsTheBytesMoved) {
    StartChip({{"memory", json::array({{{"address", 0x1000}, {"data", Counting(0x40, 100)}}})}});
    auto result = Probe({"ioctl", "basic", "0x80002000", "00100000", "4", "100"});
    EXPECT_EQ(result.out, "ret=1 count=64 in=00100000 out=" + Counting(0x40, 64) +
                              Repeat("00", 36) + "\n");
}

TEST_F(LinkDeviceTest, RunReturnsOneWhenTheDeviceFails) {
    // Request 5 is the run request; the fault makes the chip answer it with an error.
    StartChip({{"faults", json::array({{{"kind", "control_error"}, {"request", 5}, {"errno", "EPIPE"}}})}});
    auto result = Probe({"ioctl", "basic", "0x8000200C", "00563412", "4", "null"});
    // The call still returns 1 and leaves the count alone. The first input byte has changed from
    // 00 to 10, because the run flag is set in the caller's own buffer.
    EXPECT_EQ(result.out, "ret=1 count=untouched in=10563412 out=null\n");
    const auto controls = Controls();
    // Stops the test here if nothing was recorded, since the next line indexes the first entry.
    // That entry's negative result proves the transfer really failed although the call reported 1.
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_LT(controls[0]["result"].get<int>(), 0);
}

// Every examined transfer that fails: result 0, count 0 where it is kept, and
// the handler's message with the libusb result.
TEST_F(LinkDeviceTest, FailedTransfersAreReported) {
    // The chip is started once for the whole list, so this single fault has to hit the transfer of
    // every case. EPIPE is 32 on Linux, hence the ret=-32 in each message.
    StartChip({{"faults", json::array({{{"kind", "control_error"}, {"count", -1}, {"errno", "EPIPE"}}})}});
    // Both records are 68 bytes long: 8 characters plus 60 zeros here, 5 plus 63 below. A
    // different length could be refused before any transfer took place.
    const std::string tpl_record = TextHex("printenv") + Repeat("00", 60);
    const std::string bulk_record = TextHex("reset") + Repeat("00", 63);
    struct Case {
        std::vector<std::string> args;
        std::string message_prefix;
        // Both status reads leave the caller's count as it was; the other handlers set it to 0
        // when the transfer fails.
        std::string counted;  // "count=0" or "count=untouched"
    };
    // Value and index are printed in hex, len and ret in decimal. A total of 0x1001 in blocks of
    // 0x200 needs 9 blocks for 4097 bytes, and 0x20000 in blocks of 0x1000 needs 32, printed as
    // 20.
    const std::vector<Case> cases = {
        {{"ioctl", "basic", "0x80002000", "00100000", "4", "8"},
         "[LUSB]IOCTL_READ_MEM_Handler ret=-32 error_msg=", "count=0"},
        {{"ioctl", "basic", "0x80002004", "0010000001", "5", "null"},
         "[LUSB]IOCTL_WRITE_MEM_Handler ret=-32 error_msg=", "count=0"},
        {{"ioctl", "basic", "0x80002010", LargeRecord(0x10000, 0x1000), "128", "null"},
         "[LUSB][read],value=1000,index=10,len=65536,ret=-32 error_msg=", "count=0"},
        {{"ioctl", "basic", "0x80002014", LargeRecord(0x1001, 0x200), "128", "null"},
         "[LUSB][write],value=200,index=9,len=4097,ret=-32 error_msg=", "count=0"},
        {{"ioctl", "basic", "0x80002024", "00", "0", "8"},
         "[LUSB]IOCTL_IDENTIFY_HOST_Handler ret=-32 error_msg=", "count=0"},
        {{"ioctl", "basic", "0x80002040", tpl_record, "68", "null"},
         "[LUSB]IOCTL_TPL_CMD_Handler ret=-32,tpl_cmd=printenv error_msg=", "count=0"},
        {{"ioctl", "basic", "0x80002044", "00000000", "4", "64"},
         "[LUSB]IOCTL_TPL_STATUS_Handler ret=-32 error_msg=", "count=untouched"},
        {{"ioctl", "ex", "0x80002044", "00000000", "4", "64", "3"},
         "[LUSB]IOCTL_TPL_STATUS_Handler ret=-32 error_msg=", "count=untouched"},
        {{"ioctl", "ex", "0x80002048", Repeat("00", 32), "32", "null", "5000"},
         "[LUSB]IOCTL_WRITE_MEDIA_Handler,value=1,index=ffff,len=32,ret=-32 error_msg=",
         "count=0"},
        {{"ioctl", "ex", "0x8000204C", LargeRecord(0x20000, 0x1000), "128", "null", "5000"},
         "[LUSB]IOCTL_READ_MEDIA_Handler,value=1000,index=20,len=131072,ret=-32 error_msg=",
         "count=0"},
        {{"ioctl", "ex", "0x80002050", bulk_record, "68", "null"},
         "[LUSB]ZR_REQ_BULK_CMD_Handler ret=-32,blkcmd=reset error_msg=", "count=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message_prefix);
        auto result = Probe(c.args);
        // The prefix ends at error_msg=, so the wording of the library's error text is not fixed
        // by this test.
        EXPECT_EQ(result.out.rfind(c.message_prefix, 0), 0u) << result.out;
        // The newline in front ties ret=0 to the start of a line, and the space behind the count
        // keeps count=0 from matching a longer number.
        EXPECT_NE(result.out.find("\nret=0 " + c.counted + " "), std::string::npos) << result.out;
    }
}

// Opening an already open record and closing an already closed one must both return 0 and change
// nothing: the first handle stays usable and closes normally afterwards.
TEST_F(LinkDeviceTest, OpenAndCloseRefuseTheWrongState) {
    StartChip(json::object());
    auto result = Probe({"reopen"});
    // The pointers are process addresses: check the fixed parts around them.
    EXPECT_EQ(result.out.rfind("open=1\n[LUSB]OpenUsbDevice L579 bug 0x", 0), 0u) << result.out;
    EXPECT_NE(result.out.find("\nopen=0\nopen_after=yes\nclose=1\n[LUSB]CloseUsbDevice L611 bug 0x"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find(" 0\nclose=0\n"), std::string::npos) << result.out;  // hUsb null
    // The printed text alone cannot show whether a refused call touched the device, so claims and
    // releases are counted in the transcript. One of each means the second open and the second
    // close stopped before the bus.
    int claims = 0, releases = 0;
    for (const json& entry : Transcript()) {
        if (entry["op"] == "claim") {
            ++claims;
            EXPECT_EQ(entry["interface"], 0);
        }
        if (entry["op"] == "release") ++releases;
    }
    EXPECT_EQ(claims, 1);
    EXPECT_EQ(releases, 1);
}

// Opens the same device twice. The first handle holds the interface, so the second claim fails
// with -16, which is EBUSY on Linux.
TEST_F(LinkDeviceTest, FailedClaimClosesTheHandle) {
    StartChip(json::object());
    auto result = Probe({"double_open"});
    EXPECT_EQ(result.out.rfind("open=1\n[LUSB]Fail in claim interface, ret[-16], err[", 0), 0u)
        << result.out;
    EXPECT_NE(result.out.find("]\nopen_second=0\nsecond_closed=yes\nclose=1\n"),
              std::string::npos)
        << result.out;
    std::vector<std::string> ops;
    // The whole sequence is kept because the order matters: the first close belongs to the second
    // handle, which never owned the interface and so has no release before it. The release and
    // close at the end belong to the first handle.
    for (const json& entry : Transcript()) ops.push_back(entry["op"]);
    // The second handle is closed at once, not at process exit.
    EXPECT_EQ(ops, (std::vector<std::string>{"open", "claim", "open", "claim", "close", "release",
                                             "close"}));
}

// Each direct request has its own return code for a device that cannot be opened, and none of them
// may send a control transfer.
TEST_F(LinkDeviceTest, DirectRequestsReportAFailedOpen) {
    StartChip(json::object());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"rdwr", "ret=-663\n"}, {"password", "ret=-715\n"}, {"chipinfo", "ret=-768\n"}};
    for (const auto& [request, want_ret] : cases) {
        SCOPED_TRACE(request);
        ClearTranscript();
        auto result = Probe({"stale", request});
        // libusb-0.1 hands out a handle even when the device file is gone;
        // claiming the interface on it is what fails then.
        const std::string reset = "[LUSB]Reset Quellbox Device\nreset=0\n";
        // Either message is accepted, because the point at which a vanished device is noticed
        // depends on the library. Everything before and after that message is still fixed.
        EXPECT_TRUE(result.out.rfind(reset + "[LUSB]Fail open device[", 0) == 0 ||
                    result.out.rfind(reset + "[LUSB]Fail in claim interface, ret[", 0) == 0)
            << result.out;
        const std::string tail = "]\n[LUSB]Fail in open dev\n" + want_ret;
        // Must come before the subtraction below: the sizes are unsigned, so output shorter than
        // the tail would wrap round to a huge start position and substr would throw.
        ASSERT_GE(result.out.size(), tail.size()) << result.out;
        EXPECT_EQ(result.out.substr(result.out.size() - tail.size()), tail) << result.out;
        EXPECT_TRUE(Controls().empty());
    }
}

// Runs a write and a read without clearing in between, so the transcript holds both in that order.
TEST_F(LinkDeviceTest, BulkEndpointsAndTimeouts) {
    StartChip(json::object());
    auto written = Probe({"bulk_write", Counting(0, 100)});
    auto read = Probe({"bulk_read", "512"});
    std::vector<json> bulk;
    for (const json& entry : Requests())
        if (entry["op"] == "bulk") bulk.push_back(entry);
    // front and back are undefined on an empty vector, and with a single entry both would look at
    // the same transfer.
    ASSERT_GE(bulk.size(), 2u) << written.out << read.out;
    // Endpoint 2 sends to the device. The read below uses 129, which is 0x81: endpoint 1 with the
    // direction bit for input set. The two directions also have different timeouts, 50 and 30
    // seconds.
    EXPECT_EQ(bulk.front()["endpoint"], 2);
    EXPECT_EQ(bulk.front()["timeout"], 50000);
    EXPECT_EQ(bulk.front()["data"], Counting(0, 100));
    EXPECT_EQ(bulk.back()["endpoint"], 129);
    EXPECT_EQ(bulk.back()["timeout"], 30000);
}

// EIO is 5 on Linux, so the message shows ret=-5. The call itself returns 0 with a count of 0, and
// the negative number appears only in the printed line.
TEST_F(LinkDeviceTest, ReadFailureIsReportedWithItsCount) {
    StartChip({{"faults", json::array({{{"kind", "bulk_error"}, {"endpoint", 0x81}, {"errno", "EIO"}}})}});
    auto result = Probe({"bulk_read", "64"});
    EXPECT_EQ(result.out.rfind("[LUSB]usbReadFile len=64,ret=-5 error_msg=", 0), 0u) << result.out;
    EXPECT_NE(result.out.find("\nret=0 count=0 data=\n"), std::string::npos) << result.out;
}

TEST_F(LinkDeviceTest, ResetOnTheOpenLink) {
    StartChip(json::object());
    auto result = Probe({"reset"});
    EXPECT_EQ(result.out.rfind("[LUSB]Reset Quellbox Device\nreset=0\n", 0), 0u) << result.out;
    // The printed line only reports the attempt; the transcript has to show that a reset reached
    // the device.
    bool reset_seen = false;
    for (const json& entry : Transcript()) reset_seen = reset_seen || entry["op"] == "reset";
    EXPECT_TRUE(reset_seen);
}

// Direct requests: chunked memory access, password and chip information.

TEST_F(LinkDeviceTest, MemoryReadIsChunkedAt64Bytes) {
    StartChip({{"memory", json::array({{{"address", 0x10000}, {"data", Counting(0, 150)}},
                                      {{"address", 0xFFE0}, {"data", Counting(0x80, 32)}}})}});
    // 150 bytes are fetched as 64 + 64 + 22. The address 0x10000 is split into value 1 and index
    // 0, and the index advances by 64 with each chunk.
    auto result = Probe({"rdwr", "read", "0x10000", "150"});
    EXPECT_EQ(result.out, "ret=0 data=" + Counting(0, 150) + "\n");
    ExpectControls({{0xC0, 0x02, 1, 0, 64, 5000, Counting(0, 64)},
                    {0xC0, 0x02, 1, 64, 64, 5000, Counting(64, 64)},
                    {0xC0, 0x02, 1, 128, 22, 5000, Counting(128, 22)}});

    ClearTranscript();
    // The first chunk runs from 0xFFE0 to 0x1001F and is not cut at the 64K border. The next one
    // starts at 0x10020, so the upper half moves into the value: 1 and 0x20. The result joins 32
    // bytes of one seeded block with 96 of the other.
    result = Probe({"rdwr", "read", "0xFFE0", "128"});
    EXPECT_EQ(result.out, "ret=0 data=" + Counting(0x80, 32) + Counting(0, 96) + "\n");
    ExpectControls({{0xC0, 0x02, 0, 0xFFE0, 64, 5000, std::nullopt},
                    {0xC0, 0x02, 1, 0x20, 64, 5000, std::nullopt}});

    ClearTranscript();
    // A length of 0 succeeds without a transfer.
    result = Probe({"rdwr", "read", "0x10000", "0"});
    EXPECT_EQ(result.out, "ret=0 data=\n");
    EXPECT_TRUE(Controls().empty());
}

// 70 bytes go out as 64 + 6, the second chunk at 0x20040. The address travels in value and index
// alone, so the payload holds nothing but data.
TEST_F(LinkDeviceTest, MemoryWriteCarriesOnlyTheData) {
    StartChip(json::object());
    auto result = Probe({"rdwr", "write", "0x20000", "70", Counting(0x10, 70)});
    EXPECT_EQ(result.out, "ret=0 data=\n");
    ExpectControls({{0x40, 0x01, 2, 0, 64, 5000, Counting(0x10, 64)},
                    {0x40, 0x01, 2, 64, 6, 5000, Counting(0x10 + 64, 6)}});
    // The chip kept what was written: read back in a second run.
    result = Probe({"rdwr", "read", "0x20000", "70"});
    EXPECT_EQ(result.out, "ret=0 data=" + Counting(0x10, 70) + "\n");
}

TEST_F(LinkDeviceTest, FailingChunkStopsTheTransfer) {
    // Memory reads are counted across runs: the first run fails on its second
    // chunk (read number 2), the second run gets a short answer to its second
    // chunk (read number 4).
    StartChip({{"faults",
                json::array({{{"kind", "control_error"}, {"request", 2}, {"occurrence", 2},
                              {"errno", "EPIPE"}},
                             {{"kind", "reply"}, {"request", 2}, {"occurrence", 4},
                              {"data", "0102"}}})}});
    // The order of these two results follows the fault numbers. Each run makes exactly two reads,
    // so reads 1 and 2 belong to the first pass and 3 and 4 to the second; an extra read anywhere
    // would move the faults.
    for (const char* want_ret : {"ret=-32 ", "ret=-5 "}) {
        SCOPED_TRACE(want_ret);
        ClearTranscript();
        auto result = Probe({"rdwr", "read", "0x10000", "150"});
        // Both passes fail at 0x10040, the second chunk. In the second pass the chip returns 2 of
        // 64 bytes, and that short answer is turned into -5 and not accepted as partial data.
        EXPECT_EQ(result.out.rfind("[LUSB]f(Zrv_Libusb_Ctrl_RdWr)read addr=0x10040 len=64 ret=", 0),
                  0u)
            << result.out;
        EXPECT_NE(result.out.find(std::string("\n") + want_ret), std::string::npos) << result.out;
        EXPECT_EQ(Controls().size(), 2u);  // the third chunk is never asked for
    }
}

// The sum of the password bytes travels in the value field next to the bytes themselves. Treating
// them as unsigned would give a different value as soon as one byte is 0x80 or above.
TEST_F(LinkDeviceTest, PasswordSumsBytesAsSigned) {
    StartChip(json::object());
    // 0x41 + 0x42 + (0x80 - 256) + (0xFF - 256) = 0x83 - 129 = 2
    auto result = Probe({"password", "414280ff"});
    // The return value is the number of bytes sent, not the sum.
    EXPECT_EQ(result.out, "ret=4\n");
    ExpectControls({{0x40, 0x35, 2, 0, 4, 5000, "414280ff"}});

    // 64 bytes of 0xF0: -16 * 64 = -1024 travels as 0xFC00.
    ClearTranscript();
    result = Probe({"password", Repeat("f0", 64)});
    EXPECT_EQ(result.out, "ret=64\n");
    ExpectControls({{0x40, 0x35, 0xFC00, 0, 64, 5000, Repeat("f0", 64)}});
}

// The size limit of 64 is checked only after the device has been opened, so a refusal must still
// release and close it.
TEST_F(LinkDeviceTest, OversizeRequestsOpenAndCloseOnce) {
    StartChip(json::object());
    struct Case {
        std::vector<std::string> args;
        std::string printed;
    };
    const std::vector<Case> cases = {
        {{"password", Repeat("01", 65)},
         "[LUSB]f(Zrv_Libusb_Password)size(65) too large, cannot support it.\nret=-722\n"},
        {{"chipinfo", "65", "1", "8000"},
         "[LUSB]f(Zrv_Libusb_get_chipinfo)size(65) too large, cannot support it.\n"
         "ret=-775 data=\n"},
    };
    for (const Case& c : cases) {
        ClearTranscript();
        auto result = Probe(c.args);
        EXPECT_EQ(result.out, c.printed);
        std::vector<std::string> ops;
        for (const json& entry : Transcript()) ops.push_back(entry["op"]);
        // The exact list also rules out a control transfer between the claim and the release.
        EXPECT_EQ(ops, (std::vector<std::string>{"open", "claim", "release", "close"}));
    }
}

TEST_F(LinkDeviceTest, ChipInfoPage) {
    StartChip({{"pages", {{"1", Counting(0, 64)}, {"2", Counting(0x30, 32)}}}});
    // The arguments are length, page and timeout. The page number travels as the index and the
    // timeout is passed on in milliseconds.
    auto result = Probe({"chipinfo", "64", "1", "8000"});
    EXPECT_EQ(result.out, "ret=64 data=" + Counting(0, 64) + "\n");
    ExpectControls({{0xC0, 0x40, 0, 1, 64, 8000, Counting(0, 64)}});

    ClearTranscript();
    result = Probe({"chipinfo", "64", "2", "5000"});  // the device answers short
    // Page 2 holds only 32 bytes. Here a short answer counts as success: the return value is the
    // number received, and just that many bytes are printed. A chunked memory read treats the same
    // situation as an error.
    EXPECT_EQ(result.out, "ret=32 data=" + Counting(0x30, 32) + "\n");
    ExpectControls({{0xC0, 0x40, 0, 2, 64, 5000, std::nullopt}});
}

// Discovery.

// Neither another vendor nor another product of the vendor is listed, and
// no name slot is written (the probe names any slot that changed).
TEST_F(LinkDeviceTest, ListsNothingWithoutADevice) {
    // Each chip differs from the listed identity 5a3c:c003 in one field only, so both the vendor
    // and the product comparison are needed to get a count of 0.
    StartChips({{{"vendor", 0x1234}}, {{"product", 0xC004}}});
    EXPECT_EQ(Probe({"list"}).out, "count=0\n");
}

// The middle device shares bus 1 but has another product number, and it must leave no gap in the
// names. Numbers are padded to at least three digits and not cut: 5 becomes 005 while bus 1000
// keeps all four.
TEST_F(LinkDeviceTest, ListsInBusOrderAndSkipsOtherProducts) {
    StartChips({{{"bus", 1}, {"devnum", 5}},
                {{"bus", 1}, {"devnum", 6}, {"product", 0xC004}},
                {{"bus", 1000}, {"devnum", 17}}});
    EXPECT_EQ(Probe({"list"}).out,
              "count=2\n[Bus 001 Device 005: ID 5a3c:c003]\n[Bus 1000 Device 017: ID 5a3c:c003]\n");
}

// A lookup takes the full listed name without its brackets. Other letter case fails, and so does a
// name that is one character short, so a prefix is not enough.
TEST_F(LinkDeviceTest, LooksUpByExactName) {
    StartChips({{{"bus", 2}, {"devnum", 9}}});
    EXPECT_EQ(Probe({"lookup", "Bus 002 Device 009: ID 5a3c:c003"}).out, "found=yes\n");
    EXPECT_EQ(Probe({"lookup", "bus 002 device 009: id 5a3c:c003"}).out, "found=no\n");
    EXPECT_EQ(Probe({"lookup", "Bus 002 Device 009: ID 5a3c:c00"}).out, "found=no\n");
}

TEST_F(LinkDeviceTest, CountsMoreDevicesThanItNames) {
    std::vector<json> chips;
    // 18 devices are two more than the probe has room to name. The count must still report all 18,
    // so a caller cannot use it as the number of filled slots.
    for (int devnum = 1; devnum <= 18; ++devnum) chips.push_back({{"bus", 3}, {"devnum", devnum}});
    StartChips(chips);
    const auto result = Probe({"list"});
    // The probe's table has exactly 16 slots: a 17th name would overrun it.
    std::string want = "count=18\n";
    char line[64];
    for (int devnum = 1; devnum <= 16; ++devnum) {
        snprintf(line, sizeof line, "[Bus 003 Device %03d: ID 5a3c:c003]\n", devnum);
        want += line;
    }
    EXPECT_EQ(result.out, want);
}

}  // namespace
