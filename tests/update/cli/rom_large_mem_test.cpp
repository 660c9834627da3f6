// The large memory requests and the command channel requests, called one by
// one by the probe program on the virtual chip: command blocks byte for byte,
// sequence numbers within one process, and the bulk traffic that follows.
#include <cstdint>
#include <string>
#include <vector>

#include "cli_device_test.h"
#include "build_tree.h"

namespace cli_test {
namespace {

// RFC 1071 sum, written out byte by byte as the reference.
uint16_t ReferenceChecksum(const std::vector<uint8_t>& bytes) {
    uint64_t sum = 0;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) sum += bytes[i] | (bytes[i + 1] << 8);
    if (bytes.size() % 2) sum += bytes.back();
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum += sum >> 16;
    return static_cast<uint16_t>(~sum);
}

// The probe's write data: i * 7 + 1.
std::vector<uint8_t> WriteData(size_t length) { return test_bytes::Stepped(length, 7, 1); }

std::string Le32(uint32_t value) { return test_bytes::Le32Hex(value); }

// The 16 bytes of a large-memory command block the device receives.
std::string Command(uint32_t address, uint32_t length, uint32_t sum, int32_t sequence) {
    return Le32(address) + Le32(length) + Le32(sum) + Le32(static_cast<uint32_t>(sequence));
}

constexpr int kWriteLarge = 0x11;
constexpr int kReadLarge = 0x12;

class LargeMemTest : public CliDeviceTest {
  protected:
    vchip_test::RunResult Probe(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {CLI_ROM_PROBE};
        argv.insert(argv.end(), args.begin(), args.end());
        return Run(argv);
    }
    std::vector<json> Bulks() {
        std::vector<json> bulks;
        for (const json& entry : Requests())
            if (entry["op"] == "bulk") bulks.push_back(entry);
        return bulks;
    }
};

TEST_F(LargeMemTest, ConsecutiveWritesCarryTheBulkWriteCount) {
    SetTranscriptDataCap(64);
    StartChip();
    const auto result = Probe({"writelarge", "0x1000", "65536", "65536", "100"});
    EXPECT_EQ(result.out,
              "result=0 count=65536 seq=16\nresult=0 count=65536 seq=32\nresult=0 count=100 seq=33\n");
    const uint16_t full = ReferenceChecksum(WriteData(65536));
    const uint16_t small = ReferenceChecksum(WriteData(100));
    ExpectControls({{kOut, kWriteLarge, 4096, 16, 16, 50000, Command(0x1000, 65536, full, 0)},
                    {kOut, kWriteLarge, 4096, 16, 16, 50000, Command(0x11000, 65536, full, 16)},
                    {kOut, kWriteLarge, 100, 1, 16, 50000, Command(0x21000, 100, small, 32)}});
    const std::vector<json> bulks = Bulks();
    ASSERT_EQ(bulks.size(), 33u);
    for (size_t i = 0; i < 32; ++i) {
        EXPECT_EQ(bulks[i]["endpoint"], 2);
        EXPECT_EQ(bulks[i]["length"], 4096) << i;
    }
    EXPECT_EQ(bulks[32]["length"], 100);
    // Read back in the same daemon: the bytes landed where they were sent.
    const auto back = Probe({"readlarge", "0x11000", "0", "32"});
    EXPECT_EQ(back.out, "result=0 count=32 seq=1 data=" + Hex(WriteData(32)) + "\n");
}

// A 16-bit checksum with bit 15 set: zero-extended in a write command,
// sign-extended in a read command (there: of the buffer before the read).
TEST_F(LargeMemTest, ChecksumExtension) {
    StartChip();
    std::vector<uint8_t> zeros(4, 0);
    ASSERT_EQ(ReferenceChecksum(zeros), 0xFFFF);
    size_t length = 2;
    while (ReferenceChecksum(WriteData(length)) < 0x8000) ++length;
    const uint16_t sum = ReferenceChecksum(WriteData(length));
    const auto result = Probe({"writelarge", "0x100", std::to_string(length)});
    EXPECT_EQ(result.out, "result=0 count=" + std::to_string(length) + " seq=1\n");
    const auto read = Probe({"readlarge", "0x100", "0", "4"});
    EXPECT_EQ(read.out, "result=0 count=4 seq=1 data=" + (Hex(WriteData(length)) + "00000000").substr(0, 8) + "\n");
    const std::vector<json> controls = Controls();
    ASSERT_EQ(controls.size(), 2u);
    EXPECT_EQ(controls[0]["data"], Command(0x100, static_cast<uint32_t>(length), sum, 0));
    EXPECT_EQ(controls[1]["data"], Command(0x100, 4, 0xFFFFFFFF, 1));
}

TEST_F(LargeMemTest, ReadTransferSizesAndSequence) {
    StartChip(json{{"memory", json::array({{{"address", 0x2000}, {"data", Hex(Counting(0, 32))}}})}});
    const auto result = Probe({"readlarge", "0x2000", "0xff", "4096", "1000", "300", "0"});
    EXPECT_EQ(result.out, "result=0 count=4096 seq=1 data=" + Hex(Counting(0, 32)) +
                              "\nresult=0 count=1000 seq=2 data=" + Hex(std::vector<uint8_t>(32, 0)) +
                              "\nresult=0 count=300 seq=3 data=" + Hex(std::vector<uint8_t>(32, 0)) +
                              "\nresult=0 count=0 seq=4 data=\n");
    // A buffer of 0xFF bytes sums to 0: an even length gives checksum 0.
    ExpectControls({{kOut, kReadLarge, 4096, 1, 16, 50000, Command(0x2000, 4096, 0, 1)},
                    {kOut, kReadLarge, 512, 2, 16, 50000, Command(0x3000, 1000, 0, 2)},
                    {kOut, kReadLarge, 300, 1, 16, 50000, Command(0x33e8, 300, 0, 3)}});
    const std::vector<json> bulks = Bulks();
    ASSERT_EQ(bulks.size(), 3u);
    EXPECT_EQ(bulks[1]["length"], 1000);  // one read asking for the whole 1000
}

TEST_F(LargeMemTest, ZeroLengthWriteSendsNothing) {
    StartChip();
    const auto result = Probe({"writelarge", "0x100", "0", "0"});
    EXPECT_EQ(result.out, "result=0 count=0 seq=0\nresult=0 count=0 seq=0\n");
    ExpectNoRequests();
    int claims = 0;
    for (const json& entry : Transcript()) claims += entry["op"] == "claim";
    EXPECT_EQ(claims, 2);  // the link still opened, once per request
}

TEST_F(LargeMemTest, RefusedCommandIsSentThreeTimes) {
    StartChip(json{{"faults", json::array({{{"kind", "control_error"}, {"request", kWriteLarge}, {"count", 3}}})}});
    const auto result = Probe({"writelarge", "0x100", "64", "64"});
    // The second request goes through: refused commands moved no data and no counter.
    EXPECT_NE(result.out.find("result=-6 count=0 seq=0\nresult=0 count=64 seq=1\n"), std::string::npos)
        << result.out;
    const std::vector<json> controls = Controls();
    ASSERT_EQ(controls.size(), 4u);
    const uint16_t sum = ReferenceChecksum(WriteData(64));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(controls[i]["data"], Command(0x100, 64, sum, 0));
    EXPECT_EQ(controls[3]["data"], Command(0x140, 64, sum, 0));
    EXPECT_EQ(Bulks().size(), 1u);
}

TEST_F(LargeMemTest, ShortBulkWriteContinuesAfterTheBytesMoved) {
    StartChip(json{{"faults", json::array({{{"kind", "bulk_short"}, {"endpoint", 2}, {"length", 1000}}})}});
    const auto result = Probe({"writelarge", "0x4000", "4096"});
    EXPECT_EQ(result.out, "result=0 count=4096 seq=2\n");
    const std::vector<json> bulks = Bulks();
    ASSERT_EQ(bulks.size(), 2u);
    EXPECT_EQ(bulks[0]["result"], 1000);
    EXPECT_EQ(bulks[1]["length"], 3096);
    const std::vector<uint8_t> data = WriteData(4096);
    const std::string rest = Hex(std::vector<uint8_t>(data.begin() + 1000, data.end()));
    EXPECT_TRUE(bulks[1]["data"] == rest) << bulks[1]["length"] << " " << bulks[1]["data"].get<std::string>().size();
}

TEST_F(LargeMemTest, FailedBulkTransferEndsTheRequest) {
    StartChip(json{{"faults", json::array({{{"kind", "bulk_error"}, {"endpoint", 129}, {"errno", "EIO"}}})}});
    const auto result = Probe({"readlarge", "0x100", "0", "64"});
    EXPECT_NE(result.out.find("result=-6 count=0 seq=1"), std::string::npos) << result.out;
}

// A read the device never answers fails after the link's time-out (virtual
// time), once: no retry and no spin.
TEST_F(LargeMemTest, UnansweredReadEndsTheRequest) {
    StartChip(json{{"faults", json::array({{{"kind", "bulk_missing"}, {"endpoint", 129}, {"count", -1}}})}});
    const auto result = Probe({"readlarge", "0x100", "0", "64"});
    EXPECT_NE(result.out.find("result=-6 count=0 seq=1"), std::string::npos) << result.out;
    EXPECT_EQ(Bulks().size(), 1u);
}

}  // namespace
}  // namespace cli_test

namespace cli_test {
namespace {

// The command channel requests on their own (the commands that use them are
// tested through `update`).
class ChannelRequestTest : public LargeMemTest {};

TEST_F(ChannelRequestTest, TextCommandBlockAndStatus) {
    StartChip(json{{"stage", "tpl"}});
    const auto sent = Probe({"tplcmd", "printenv"});
    EXPECT_EQ(sent.out, "ZrvUsbTplCmd = printenv rettemp = 1 buffer = printenv\n|result=0\n");
    const auto status = Probe({"status"});
    EXPECT_EQ(status.out, "ZrvUsbReadStatus retusb = 1\n|result=0 reply=success\n");
    std::vector<uint8_t> text(64, 0);
    const std::string word = "printenv";
    std::copy(word.begin(), word.end(), text.begin());
    ExpectControls({{kOut, 0x30, 0, 1, 64, 50000, Hex(text)},
                    {kIn, 0x31, 0, 0, 64, 60000, std::nullopt}});
}

TEST_F(ChannelRequestTest, TextCommandOfAnotherLengthIsRefused) {
    StartChip(json{{"stage", "tpl"}});
    const auto sent = Probe({"tplcmd", "printenv", "64"});
    EXPECT_EQ(sent.out, "ZrvUsbTplCmd = printenv rettemp = 0 buffer = printenv\n|result=-2\n");
    ExpectNoRequests();
}

TEST_F(ChannelRequestTest, BulkCommandAnsweredAtOnce) {
    StartChip(json{{"stage", "tpl"}});
    const auto sent = Probe({"bulkcmd", "disk_initial 0"});
    EXPECT_EQ(sent.out,
              "ZrvUsbBulkCmd[disk_initial 0]\n[ZrvUsbRom]Inf:bulkInReply success\n|result=0\n");
    std::vector<uint8_t> text(64, 0);
    const std::string word = "disk_initial 0";
    std::copy(word.begin(), word.end(), text.begin());
    ExpectControls({{kOut, 0x34, 0, 2, 64, 50000, Hex(text)}});
}

}  // namespace
}  // namespace cli_test
