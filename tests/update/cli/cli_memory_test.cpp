// `update write | cwr | read | dump | wreg | rreg | run | write2 | boot` end to
// end: the real binary on the virtual chip, its output, exit status, files and
// the requests on the wire.
#include <string>
#include <vector>

#include "cli_device_test.h"
#include "build_tree.h"

namespace cli_test {
namespace {

// Request codes as they show up in bRequest on the wire. The two large ones carry only a command
// block, and their payload travels as separate bulk transfers, while kWriteMemory and kRun carry
// their data in the control request itself.
constexpr int kWriteLarge = 0x11;
constexpr int kReadLarge = 0x12;
constexpr int kWriteMemory = 0x01;
constexpr int kRun = 0x05;

std::string Le32(uint32_t value) { return test_bytes::Le32Hex(value); }

std::vector<uint8_t> Data(size_t length) { return test_bytes::Stepped(length, 7, 1); }

// Gives the hex text of a window of the bytes, to compare with transcript data. There is no bounds
// check, so from + length must not pass the end: Slice(data, 128, 22) on 150 bytes stops exactly
// at 150.
std::string Slice(const std::vector<uint8_t>& bytes, size_t from, size_t length) {
    return Hex(std::vector<uint8_t>(bytes.begin() + static_cast<long>(from),
                                    bytes.begin() + static_cast<long>(from + length)));
}

// Shared by the tests below. Memory contents and faults go in through StartChip, so they must be
// decided before the binary runs; afterwards a test compares output, status, files and the
// recorded requests.
class MemoryCommandTest : public CliDeviceTest {
  protected:
    std::string File(const std::string& name) { return Dir() + "/" + name; }

    // The large-memory commands of the run: (bRequest, address, length, wValue, wIndex).
    struct Large {
        // address and length come from the command block, value and index from the setup fields.
        // In the tests value is the chunk size, 4096 or the whole length when that is smaller, and
        // index is the number of chunks rounded up: 4464 bytes give 4096 and 2.
        int request;
        uint32_t address;
        uint32_t length;
        int value;
        int index;
    };
    // Picks the large reads and writes out of the recorded control requests, in the order sent,
    // and skips the rest. The block must hold at least eight bytes, because the first two words
    // are decoded without a length check.
    std::vector<Large> LargeCommands() {
        std::vector<Large> got;
        for (const json& c : Controls()) {
            if (c["bRequest"] != kWriteLarge && c["bRequest"] != kReadLarge) continue;
            const std::vector<uint8_t> data = test_bytes::FromHex(c["data"].get<std::string>());
            // Reads a little-endian word. The top byte is widened to unsigned before the shift, as
            // a byte of 0x80 or more shifted by 24 would not fit a signed int.
            auto word = [&](size_t at) {
                return static_cast<uint32_t>(data[at] | data[at + 1] << 8 | data[at + 2] << 16 |
                                             static_cast<uint32_t>(data[at + 3]) << 24);
            };
            got.push_back({c["bRequest"], word(0), word(4), c["wValue"], c["wIndex"]});
        }
        return got;
    }
    // Compares count and order as well as fields. The size assertion leaves this helper before the
    // loop could index past the shorter list, but it does not end the calling test.
    void ExpectLarge(const std::vector<Large>& want) {
        const std::vector<Large> got = LargeCommands();
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].request, want[i].request) << i;
            EXPECT_EQ(got[i].address, want[i].address) << i;
            EXPECT_EQ(got[i].length, want[i].length) << i;
            EXPECT_EQ(got[i].value, want[i].value) << i;
            EXPECT_EQ(got[i].index, want[i].index) << i;
        }
    }
};

TEST_F(MemoryCommandTest, WriteThenDumpInALaterRun) {
    // The payload is checked through the dumped file, so the transcript needs to keep only the
    // short command blocks whole.
    SetTranscriptDataCap(64);
    StartChip();
    const std::vector<uint8_t> data = Data(70000);
    WriteFile(File("in.bin"), data);
    const auto written = RunUpdate({"write", File("in.bin"), "0x20000"});
    // Two dots are printed per piece: 70000 bytes go as 65536 + 4464, hence four.
    EXPECT_EQ(written.out, "....\nTransfer Complete! total size is 70000 Bytes\n");
    EXPECT_EQ(written.status, 0);
    ExpectLarge({{kWriteLarge, 0x20000, 65536, 4096, 16}, {kWriteLarge, 0x30000, 4464, 4096, 2}});

    // Without this the write's commands would be counted in the dump's list and controls[2] below
    // would be the wrong request.
    ClearTranscript();
    const auto dumped = RunUpdate({"dump", "70000", "0x20000", File("out.bin")});
    EXPECT_EQ(dumped.out, "");
    EXPECT_EQ(dumped.status, 0);
    EXPECT_EQ(ReadFile(File("out.bin")), std::string(data.begin(), data.end()));
    // The dump splits the remainder where the write did not: 70000 - 65536 = 4464 is read as one
    // full 4096 chunk and then a tail of 368 at 0x30000 + 0x1000.
    ExpectLarge({{kReadLarge, 0x20000, 65536, 4096, 16},
                 {kReadLarge, 0x30000, 4096, 4096, 1},
                 {kReadLarge, 0x31000, 368, 368, 1}});
    // A fresh process: read requests count 1, 2, 3.
    const std::vector<json> controls = Controls();
    // 24 hex digits are 12 bytes, so this compares the fourth word of the third command block, the
    // request counter.
    EXPECT_EQ(controls[2]["data"].get<std::string>().substr(24), Le32(3));
}

TEST_F(MemoryCommandTest, DumpChunkSizes) {
    StartChip();
    // 0x11000 is 65536 + 4096, a whole number of chunks, so there are two commands and no third
    // one for a tail.
    const auto result = RunUpdate({"dump", "0x11000", "0x0", File("out.bin")});
    EXPECT_EQ(result.out, "");  // below 4 MiB no progress is shown
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(ReadFile(File("out.bin")).size(), 69632u);
    ExpectLarge({{kReadLarge, 0, 65536, 4096, 16}, {kReadLarge, 0x10000, 4096, 4096, 1}});
}

TEST_F(MemoryCommandTest, ReadShowsAMemoryView) {
    // Seeds the bytes 00 to 0f at 0x1000. The view prints them as little-endian words, so 00 01 02
    // 03 appears as 03020100.
    StartChip(json{{"memory", json::array({{{"address", 0x1000}, {"data", Hex(Counting(0, 16))}}})}});
    const auto result = RunUpdate({"read", "0x10", "0x1000"});
    EXPECT_EQ(result.out, "\n00001000: 03020100 07060504 0b0a0908 0f0e0d0c \n");
    EXPECT_EQ(result.status, 0);
    ExpectLarge({{kReadLarge, 0x1000, 16, 16, 1}});
}

TEST_F(MemoryCommandTest, ReadGoesIn512ByteRequests) {
    StartChip();
    // 1100 is 512 + 512 + 76, with addresses moving on by 0x200. Each request is under 4096 bytes,
    // so its chunk size equals its length and its count is 1.
    const auto result = RunUpdate({"read", "1100", "0x1000", File("out.bin")});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(ReadFile(File("out.bin")).size(), 1100u);
    ExpectLarge({{kReadLarge, 0x1000, 512, 512, 1},
                 {kReadLarge, 0x1200, 512, 512, 1},
                 {kReadLarge, 0x1400, 76, 76, 1}});
}

TEST_F(MemoryCommandTest, ControlWriteIn64ByteRequests) {
    StartChip();
    const std::vector<uint8_t> data = Data(150);
    WriteFile(File("in.bin"), data);
    const auto result = RunUpdate({"cwr", File("in.bin"), "0x1000"});
    EXPECT_EQ(result.out, "......\nTransfer Complete! total size is 150 Bytes\n");
    EXPECT_EQ(result.status, 0);
    // 150 bytes split as 64 + 64 + 22, and the address advances by 0x40 each time. The data sit in
    // the control requests, so each slice can be compared directly.
    ExpectControls({{kOut, kWriteMemory, 0, 0x1000, 64, 50000, Slice(data, 0, 64)},
                    {kOut, kWriteMemory, 0, 0x1040, 64, 50000, Slice(data, 64, 64)},
                    {kOut, kWriteMemory, 0, 0x1080, 22, 50000, Slice(data, 128, 22)}});
}

// Addresses are lower-cased before they are read, the byte count and the
// offset are not: "0XC000" as a count reads as 0, the whole file.
TEST_F(MemoryCommandTest, LowerCasingRules) {
    StartChip();
    WriteFile(File("in.bin"), Data(100));
    EXPECT_EQ(RunUpdate({"write", File("in.bin"), "0X1000"}).status, 0);
    EXPECT_EQ(RunUpdate({"write", File("in.bin"), "0x1000", "0XC000"}).status, 0);
    // Only the upper-case X spoils a count. An upper-case digit after 0x is still read, so 0xC
    // sends 12 bytes.
    EXPECT_EQ(RunUpdate({"write", File("in.bin"), "0x1000", "0xC"}).status, 0);
    ExpectLarge({{kWriteLarge, 0x1000, 100, 100, 1},
                 {kWriteLarge, 0x1000, 100, 100, 1},
                 {kWriteLarge, 0x1000, 12, 12, 1}});
}

TEST_F(MemoryCommandTest, WriteFromAnOffsetAndAShortFile) {
    // The payloads are compared in full below, the longest being 284 bytes, so the cap has to
    // leave room for them.
    SetTranscriptDataCap(512);
    StartChip();
    const std::vector<uint8_t> data = Data(300);
    WriteFile(File("in.bin"), data);
    // A count of 0 means everything from the offset on: 300 - 0x100 leaves 44 bytes.
    const auto from_offset = RunUpdate({"write", File("in.bin"), "0x1000", "0", "0x100"});
    EXPECT_EQ(from_offset.out, "..\nTransfer Complete! total size is 44 Bytes\n");
    // More asked than the file holds: what it holds goes.
    const auto short_file = RunUpdate({"write", File("in.bin"), "0x2000", "0x200", "0x10"});
    EXPECT_EQ(short_file.out, "..\nTransfer Complete! total size is 284 Bytes\n");
    EXPECT_EQ(short_file.status, 0);
    ExpectLarge({{kWriteLarge, 0x1000, 44, 44, 1}, {kWriteLarge, 0x2000, 284, 284, 1}});
    // The large write commands hold just address and length, so the proof that the right part of
    // the file was sent lies in the bulk entries.
    std::vector<json> bulks;
    for (const json& entry : Requests())
        if (entry["op"] == "bulk") bulks.push_back(entry);
    ASSERT_EQ(bulks.size(), 2u);
    EXPECT_EQ(bulks[0]["data"], Slice(data, 0x100, 44));
    EXPECT_EQ(bulks[1]["data"], Slice(data, 0x10, 284));
}

TEST_F(MemoryCommandTest, WriteRegisterTakesAHexValue) {
    StartChip();
    // The value is hex even without a prefix: "10" goes out as 0x10, not as ten, unlike the byte
    // counts of the other commands.
    const auto result = RunUpdate({"wreg", "10", "0x1000"});
    EXPECT_EQ(result.out, "[update]operate finished!\n");
    EXPECT_EQ(result.status, 0);
    ExpectControls({{kOut, kWriteMemory, 0, 0x1000, 4, 5000, Le32(0x10)}});
}

TEST_F(MemoryCommandTest, ReadRegisters) {
    StartChip(json{{"memory", json::array({{{"address", 0x1000}, {"data", Hex(Counting(0, 8))}}})}});
    const auto result = RunUpdate({"rreg", "8", "0x1000"});
    EXPECT_EQ(result.out, "[update]Total tansfer size 0x8\n\n00001000: 03020100 07060504 \n");
    EXPECT_EQ(result.status, 0);
    // This check comes before the second rreg, which adds a request of its own to the same
    // transcript.
    ExpectControls({{kIn, 0x02, 0, 0x1000, 8, 5000, Hex(Counting(0, 8))}});
    // With a file name the raw bytes are stored in memory order, not the word view.
    const auto to_file = RunUpdate({"rreg", "8", "0x1000", File("regs.bin")});
    EXPECT_EQ(to_file.status, 0);
    const std::vector<uint8_t> want = Counting(0, 8);
    EXPECT_EQ(ReadFile(File("regs.bin")), std::string(want.begin(), want.end()));
}

TEST_F(MemoryCommandTest, RunSetsBit4) {
    StartChip();
    const auto result = RunUpdate({"run", "0X1000"});
    EXPECT_EQ(result.out, "[update]Run at Addr 1000\nZrvUsbRunBinCode:ram_addr=00001000\n");
    EXPECT_EQ(result.status, 0);
    // The address is sent with 0x10 set, 0x1000 becoming 0x1010, while the printed address stays
    // 1000.
    ExpectControls({{kOut, kRun, 0, 0x1000, 4, 50000, Le32(0x1010)}});
}

struct FailCase {
    // Serves as the test name suffix as well, so it must be unique and made of letters, digits and
    // underscores.
    const char* what;
    std::vector<std::string> args;  // "@" stands for the test folder
    std::string out;
    // The raw code the program ends with. A process status keeps only the low 8 bits, so it is
    // compared through ShellStatus: 599 is 512 + 87 and arrives as 87.
    int exit_code;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FailCase. Without it a failure would print the bytes of the struct.
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.what; }

// WithParamInterface adds GetParam without bringing in a second Test base, which the fixture
// already has.
class MemoryCommandFails : public MemoryCommandTest, public ::testing::WithParamInterface<FailCase> {};

// Bad words and files: the message, the status, and nothing on the wire.
TEST_P(MemoryCommandFails, BeforeAnyRequest) {
    // The chip is running although no request is expected, so an empty transcript shows that the
    // command stopped by itself and not for want of a device.
    StartChip();
    WriteFile(File("in.bin"), Data(100));
    std::vector<std::string> args = GetParam().args;
    std::string out = GetParam().out;
    // In the arguments "@" counts only as the first character.
    for (std::string& word : args)
        if (word[0] == '@') word = Dir() + word.substr(1);
    // In the expected text every "@" is replaced. The search restarts at the front each time, so
    // it ends only if the folder path has no "@" in it.
    for (size_t at; (at = out.find('@')) != std::string::npos;) out.replace(at, 1, Dir());
    const auto result = RunUpdate(args);
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.status, ShellStatus(GetParam().exit_code));
    ExpectNoRequests();
}

// In the failures with a negative code, that code is one beyond the number in the message: L704
// goes with -705. The offset 101 is one past the 100-byte file, and 0xffffffff is taken as the
// signed count -1. The last two rows are no failures: they expect silence, status 0 and no
// requests.
INSTANTIATE_TEST_SUITE_P(
    Table, MemoryCommandFails,
    ::testing::Values(
        FailCase{"too_few_words", {"write", "@/in.bin"},
                 "[update]ERR(L598):cmd[write] must at least 2 parameters, but only 1\n", 599},
        FailCase{"missing_file", {"write", "@/none.bin", "0x1000"},
                 "[update]ERR(L704):ERR: can not open the @/none.bin file\n", -705},
        FailCase{"offset_past_end", {"cwr", "@/in.bin", "0x1000", "0", "101"},
                 "[update]ERR(L713):fileOffset(101) is beyond the end of @/in.bin (100 bytes)\n", -714},
        FailCase{"negative_count", {"write", "@/in.bin", "0x1000", "0xffffffff"},
                 "[update]ERR(L711):nBytes(-1) or fileOffset(0) invalid\n", -712},
        FailCase{"folder_as_input", {"write", "@", "0x1000"},
                 "[update]ERR(L709):cannot tell the size of @\n", -710},
        FailCase{"dump_output_not_created", {"dump", "16", "0x1000", "@/no/out.bin"},
                 "[update]ERR(L636):FAil in open file @/no/out.bin\n", -637},
        FailCase{"read_output_not_created", {"read", "16", "0x1000", "@/no/out.bin"},
                 "[update]ERR(L636):FAil in open file @/no/out.bin\n", -637},
        FailCase{"rreg_output_not_created", {"rreg", "4", "0x1000", "@/no/out.bin"},
                 "[update]ERR(L392):FAil in open file @/no/out.bin\n", -393},
        FailCase{"run_without_address", {"run"},
                 "[update]ERR(L376):argc(0)<2, address for cmd[run] not assigned\n", -377},
        FailCase{"rreg_without_address", {"rreg", "4"},
                 "[update]ERR(L376):argc(1)<2, address for cmd[rreg] not assigned\n", -377},
        FailCase{"boot_does_nothing", {"boot", "a", "b"}, "", 0},
        FailCase{"write2_does_nothing", {"write2", "a", "b"}, "", 0}),
    [](const auto& info) { return std::string(info.param.what); });

// The address sum may reach the top of the 32-bit space but not pass it: a
// write past it would wrap to address 0.
TEST_F(MemoryCommandTest, AddressSumMayReachTheTopButNotPassIt) {
    StartChip();
    // With 0x40 bytes, 0xffffffc0 ends exactly at 2^32 and is accepted, while 0xffffffc1 ends one
    // byte beyond and is refused.
    WriteFile(File("in.bin"), Data(0x40));
    for (const char* command : {"write", "cwr"}) {
        SCOPED_TRACE(command);
        // The accepted run of the previous command left requests behind, which would fail
        // ExpectNoRequests here.
        ClearTranscript();
        const auto past = RunUpdate({command, File("in.bin"), "0xffffffc1"});
        EXPECT_EQ(past.out, "[update]ERR(L717):memAddress(0xffffffc1) + nBytes(0x40) passes the end of the "
                            "32-bit address space\n");
        EXPECT_EQ(past.status, ShellStatus(-718));
        ExpectNoRequests();
        const auto top = RunUpdate({command, File("in.bin"), "0xffffffc0"});
        EXPECT_EQ(top.status, 0) << top.out;
        EXPECT_NE(top.out.find("Transfer Complete! total size is 64 Bytes\n"), std::string::npos) << top.out;
    }
}

// A file that shrinks after it was measured, while its first piece is on its
// way: the command fails as partition does, nothing more is sent, and no
// "Transfer Complete".
TEST_F(MemoryCommandTest, FileThatShrinksWhileSentFails) {
    StartChip();
    struct Case {
        const char* command;
        size_t size;
        const char* short_by;  // what the second read missed
        size_t requests;       // sent before the file was found short
    };
    // The numbers follow from the first piece read. write takes 0x10000 of 0x18000 bytes and sends
    // it with one command, leaving 0x8000 missing. cwr takes 0x1800 of 0x3000 and sends it in
    // 64-byte requests, 6144 / 64 = 96, leaving 0x1800 missing.
    for (const Case& c : {Case{"write", 0x18000, "0x8000", 1}, Case{"cwr", 0x3000, "0x1800", 96}}) {
        SCOPED_TRACE(c.command);
        // Written anew on each pass, since the previous pass shrank it.
        WriteFile(File("in.bin"), Data(c.size));
        ClearTranscript();
        // Setting LD_PRELOAD replaces the value the environment already has, so any library listed
        // there is appended after a colon. The 11 cut off is the length of "LD_PRELOAD=".
        std::string preload = CLI_SHRINK_PRELOAD;
        for (const std::string& line : Environment())
            if (line.rfind("LD_PRELOAD=", 0) == 0) preload += ":" + line.substr(11);
        const auto result = Run({vchip_test::UpdateBinary(), c.command, File("in.bin"), "0x1000"}, "",
                                {"LD_PRELOAD=" + preload, "CLI_SHRINK_ON_READ=" + File("in.bin")});
        EXPECT_NE(result.out.find("[update]ERR(L737):" + File("in.bin") + " ended " + c.short_by +
                                  " bytes early: it changed while being sent\n"),
                  std::string::npos)
            << result.out;
        EXPECT_EQ(result.out.find("Transfer Complete"), std::string::npos) << result.out;
        EXPECT_EQ(result.status, ShellStatus(-738));
        // Counts both write codes, so that one check serves write and cwr alike.
        size_t sent = 0;
        for (const json& entry : Controls())
            sent += entry["bRequest"] == kWriteLarge || entry["bRequest"] == kWriteMemory ? 1 : 0;
        EXPECT_EQ(sent, c.requests);
    }
}

TEST_F(MemoryCommandTest, DumpThatFailsLeavesNoFile) {
    // Endpoint 129 is 0x81, the IN direction, so the fault hits data coming from the chip. It
    // strikes the second transfer there, when the dump is under way, and no partly filled file may
    // remain.
    StartChip(json{{"faults", json::array({{{"kind", "bulk_error"}, {"endpoint", 129}, {"occurrence", 2}, {"errno", "EIO"}}})}});
    const auto result = RunUpdate({"dump", "0x20000", "0", File("out.bin")});
    EXPECT_NE(result.out.find("[update]ERR(L654):read device failed\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.status, ShellStatus(-655));
    EXPECT_FALSE(Exists(File("out.bin")));
}

// A full disk: the data never reach the file, and the run does not succeed.
TEST_F(MemoryCommandTest, DumpToAFullDiskFails) {
    StartChip();
    // On Linux /dev/full opens normally and fails writes with ENOSPC, so the error can only
    // surface once data are written or flushed, not at the open.
    const auto result = RunUpdate({"dump", "0x10000", "0", "/dev/full"});
    EXPECT_NE(result.out.find("/dev/full"), std::string::npos) << result.out;
    EXPECT_NE(result.status, 0);
}

TEST_F(MemoryCommandTest, RefusedWriteRequest) {
    // A count of -1 keeps the fault in force for each retry; a fault that passed would let a later
    // attempt succeed.
    StartChip(json{{"faults", json::array({{{"kind", "control_error"}, {"request", kWriteLarge}, {"count", -1}}})}});
    WriteFile(File("in.bin"), Data(100));
    const auto result = RunUpdate({"write", File("in.bin"), "0x1000"});
    EXPECT_NE(result.out.find("ERR: write data to device failed\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.status, ShellStatus(-751));
    EXPECT_EQ(Controls().size(), 3u);  // the command block tried three times
}

TEST_F(MemoryCommandTest, DeviceLeavesDuringADump) {
    // A device that disappears must end like a failed transfer: same message, same status, and the
    // output file gone.
    StartChip(json{{"faults", json::array({{{"kind", "vanish"}, {"after", 3}}})}});
    const auto result = RunUpdate({"dump", "0x30000", "0", File("out.bin")});
    EXPECT_NE(result.out.find("[update]ERR(L654):read device failed\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.status, ShellStatus(-655));
    EXPECT_FALSE(Exists(File("out.bin")));
}

TEST_F(MemoryCommandTest, FailedRegisterAccess) {
    // No request code is given, so the fault covers the register write and the register read
    // alike. EPIPE is 32 on Linux, and here the exit code is the negative errno, not a number tied
    // to the message.
    StartChip(json{{"faults", json::array({{{"kind", "control_error"}, {"count", -1}, {"errno", "EPIPE"}}})}});
    const auto write = RunUpdate({"wreg", "1", "0x1000"});
    EXPECT_NE(write.out.find("[update]ERR(L617):write register failed\n"), std::string::npos) << write.out;
    EXPECT_EQ(write.status, ShellStatus(-32));
    const auto read = RunUpdate({"rreg", "4", "0x1000", File("regs.bin")});
    EXPECT_NE(read.out.find("[update]ret=-32\n"), std::string::npos) << read.out;
    EXPECT_EQ(read.status, ShellStatus(-32));
    EXPECT_FALSE(Exists(File("regs.bin")));
}

}  // namespace
}  // namespace cli_test
