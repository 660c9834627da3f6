// `update chipinfo`, `update password` and `update reset` end to end against
// the virtual chip.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "claim_holder_client.h"
#include "cli_device_test.h"
#include "build_tree.h"

namespace cli_test {
namespace {

// ---- chipinfo ----------------------------------------------------------------

// Page 2 counts 0x00..0x3f, so each word shows where it was read from.
json ChipWithPages() {
    // Page 3 is 10 bytes long on purpose: the tool asks for 64, so the "3" case gets a short
    // answer and must fail with "want 64, actual 10".
    return json{{"pages", {{"2", Hex(Counting(0, 64))}, {"3", Hex(Counting(0x80, 10))}}}};
}

// One command line with everything it must produce. The console text is compared whole, so a
// change of wording, spacing or error number in the tool has to be repeated in the table.
struct ChipInfoCase {
    std::vector<std::string> args;  // after "chipinfo"
    std::string out;
    // The full negative code; the test masks it with ShellStatus before comparing. For example
    // -554 reaches the shell as 214.
    int exit_code;
    // Whether the page request goes out, not whether the command succeeds: the short page 3 case
    // has true here together with an error code.
    bool reads_page;
};

// GoogleTest finds this overload by the parameter type and uses it to show a failing case as its
// command line instead of raw bytes.
void PrintTo(const ChipInfoCase& c, std::ostream* os) {
    std::vector<std::string> words = {"chipinfo"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    PrintWords(words, os);
}

class ChipInfo : public CliDeviceTest, public ::testing::WithParamInterface<ChipInfoCase> {};

TEST_P(ChipInfo, ToTheConsole) {
    const ChipInfoCase& c = GetParam();
    StartChip(ChipWithPages());
    std::vector<std::string> args = {"chipinfo"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto result = RunUpdate(args);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.status, ShellStatus(c.exit_code));
    if (c.reads_page) {
        // The tool fetches the whole 64-byte page whatever part was asked for: "8" bytes at "4"
        // still gives a request of length 64, and the cut is made afterwards. The page number
        // comes from the first argument, so a case that reads a page must have one.
        ExpectControls({{kIn, kChipInfo, 0, std::atoi(c.args[0].c_str()), 64, 8000}});
    } else {
        ExpectNoRequests();
        // A refused command must not leave an output file behind. This has weight for the 65-byte
        // case, which names out.bin.
        EXPECT_FALSE(Exists(Dir() + "/out.bin"));
    }
}

// The dump shows little-endian 32-bit words, four to a row, so bytes 04 05 06 07 print as
// 07060504. Row labels count from the start offset, not from a multiple of 16: 20 bytes at 40 give
// five words, in rows 00000028 and 00000038. A view may end exactly at the page end (61 + 3 = 64)
// but not pass it (64 + 1 = 65). A count above 64 has its own error, while a negative count gets
// the range error.
INSTANTIATE_TEST_SUITE_P(
    Table, ChipInfo,
    ::testing::Values(
        ChipInfoCase{{"2"},
                     "[update]pageIndex 2, saveFile -, nBytes 64, startOffset 0\n"
                     "\n00000000: 03020100 07060504 0b0a0908 0f0e0d0c "
                     "\n00000010: 13121110 17161514 1b1a1918 1f1e1d1c "
                     "\n00000020: 23222120 27262524 2b2a2928 2f2e2d2c "
                     "\n00000030: 33323130 37363534 3b3a3938 3f3e3d3c \n",
                     0,
                     true},
        ChipInfoCase{{"2", "-", "8", "4"},
                     "[update]pageIndex 2, saveFile -, nBytes 8, startOffset 4\n"
                     "\n00000004: 07060504 0b0a0908 \n",
                     0,
                     true},
        ChipInfoCase{{"2", "-", "20", "40"},
                     "[update]pageIndex 2, saveFile -, nBytes 20, startOffset 40\n"
                     "\n00000028: 2b2a2928 2f2e2d2c 33323130 37363534 "
                     "\n00000038: 3b3a3938 \n",
                     0,
                     true},
        // The last word of a view reads whole: 3 bytes at 61 still show one word.
        ChipInfoCase{{"2", "-", "3", "61"},
                     "[update]pageIndex 2, saveFile -, nBytes 3, startOffset 61\n"
                     "\n0000003D: 003f3e3d \n",
                     0,
                     true},
        ChipInfoCase{{"2", "-", "0"},
                     "[update]pageIndex 2, saveFile -, nBytes 0, startOffset 0\n\n",
                     0,
                     true},
        ChipInfoCase{{"3"},
                     "[update]pageIndex 3, saveFile -, nBytes 64, startOffset 0\n"
                     "[update]ERR(L553):Fail in get chipinfo, want 64, actual 10\n",
                     -554,
                     true},
        // Refused before any USB traffic.
        ChipInfoCase{{"2", "out.bin", "65"},
                     "[update]pageIndex 2, saveFile out.bin, nBytes 65, startOffset 0\n"
                     "[update]ERR(L542):pageSzMax 64 < nBytes 65\n",
                     -543,
                     false},
        ChipInfoCase{{"2", "-", "8", "-4"},
                     "[update]pageIndex 2, saveFile -, nBytes 8, startOffset -4\n"
                     "[update]ERR(L546):startOffset -4 with nBytes 8 is outside the page of 64 "
                     "bytes\n",
                     -547,
                     false},
        ChipInfoCase{{"2", "-", "8", "60"},
                     "[update]pageIndex 2, saveFile -, nBytes 8, startOffset 60\n"
                     "[update]ERR(L546):startOffset 60 with nBytes 8 is outside the page of 64 "
                     "bytes\n",
                     -547,
                     false},
        ChipInfoCase{{"2", "-", "64", "1"},
                     "[update]pageIndex 2, saveFile -, nBytes 64, startOffset 1\n"
                     "[update]ERR(L546):startOffset 1 with nBytes 64 is outside the page of 64 "
                     "bytes\n",
                     -547,
                     false},
        ChipInfoCase{{"2", "-", "-1"},
                     "[update]pageIndex 2, saveFile -, nBytes -1, startOffset 0\n"
                     "[update]ERR(L546):startOffset 0 with nBytes -1 is outside the page of 64 "
                     "bytes\n",
                     -547,
                     false}));

// With a file name the raw bytes go to the file and the console keeps just the header line,
// without a dump. Sixteen bytes from offset 8 are the values 8 to 23.
TEST_F(CliDeviceTest, ChipInfoToAFile) {
    StartChip(ChipWithPages());
    const std::string path = Dir() + "/page.bin";
    const auto result = RunUpdate({"chipinfo", "2", path, "16", "8"});
    EXPECT_EQ(result.out, "[update]pageIndex 2, saveFile " + path + ", nBytes 16, startOffset 8\n");
    EXPECT_EQ(result.status, 0);
    const std::vector<uint8_t> want = Counting(8, 16);
    EXPECT_EQ(ReadFile(path), std::string(want.begin(), want.end()));

    // The second save goes to the same path, so it also checks that the old content is replaced:
    // appending would leave 80 bytes instead of 64.
    const auto whole = RunUpdate({"chipinfo", "2", path});
    EXPECT_EQ(whole.status, 0);
    const std::vector<uint8_t> page = Counting(0, 64);
    EXPECT_EQ(ReadFile(path), std::string(page.begin(), page.end()));
}

// The parent folders do not exist, so opening the file fails. The header line is still printed
// first, and the code differs from that of a failed write.
TEST_F(CliDeviceTest, ChipInfoFileThatCannotBeCreated) {
    StartChip(ChipWithPages());
    const std::string path = Dir() + "/no/such/folder/page.bin";
    const auto result = RunUpdate({"chipinfo", "2", path});
    EXPECT_EQ(result.out, "[update]pageIndex 2, saveFile " + path +
                              ", nBytes 64, startOffset 0\n[update]ERR(L563):FAil in open file " +
                              path + "\n");
    EXPECT_EQ(result.status, ShellStatus(-564));
}

// Opening /dev/full succeeds on Linux, which sets this apart from the case above. A buffered write
// of 64 bytes may fail no earlier than the flush or close, so the tool has to notice an error
// there too.
TEST_F(CliDeviceTest, ChipInfoFileOnAFullDevice) {
    StartChip(ChipWithPages());
    // Every write to /dev/full fails: the save must not be reported as done.
    const auto result = RunUpdate({"chipinfo", "2", "/dev/full"});
    EXPECT_EQ(result.out,
              "[update]pageIndex 2, saveFile /dev/full, nBytes 64, startOffset 0\n"
              "[update]ERR(L569):FAil in save file /dev/full\n");
    EXPECT_EQ(result.status, ShellStatus(-570));
}

// A stalled request takes the same error path and code as a short page. Just the "actual" number
// differs: -32 is the negated EPIPE, where a short answer shows its byte count.
TEST_F(CliDeviceTest, ChipInfoRequestStalled) {
    StartChip(json{
        {"faults",
         json::array({{{"kind", "control_error"}, {"request", kChipInfo}, {"errno", "EPIPE"}}})}});
    const auto result = RunUpdate({"chipinfo", "1"});
    EXPECT_EQ(result.out,
              "[update]pageIndex 1, saveFile -, nBytes 64, startOffset 0\n"
              "[update]ERR(L553):Fail in get chipinfo, want 64, actual -32\n");
    EXPECT_EQ(result.status, ShellStatus(-554));
}

// ---- password ------------------------------------------------------------------

// Page 1 whose chip family (bytes 4 to 7, little-endian) is `family`.
json ChipOfFamily(uint32_t family) {
    // The page must be a full 64 bytes, because the tool rejects a shorter page 1 before it looks
    // at the family.
    std::vector<uint8_t> page(64, 0);
    // Family 40 puts 0x28 in byte 4; 0x80000000 puts 0x80 in byte 7.
    for (int i = 0; i < 4; ++i) page[4 + i] = static_cast<uint8_t>(family >> (8 * i));
    return json{{"pages", {{"1", Hex(page)}}}};
}

// The low 16 bits of the sum of the bytes read as signed 8-bit values.
int PasswordValue(const std::vector<uint8_t>& bytes) {
    // For 80 01 ff 7f c0 the sum is -128 + 1 - 1 + 127 - 64 = -65, which masks to 0xFFBF. Adding
    // the same bytes as unsigned would give 703, or 0x02BF, so the cast decides the result. With
    // at most 64 bytes the sum cannot overflow an int.
    int sum = 0;
    for (uint8_t b : bytes) sum += static_cast<int8_t>(b);
    return sum & 0xFFFF;
}

// The password command reads page 1 for the family before it sends anything. It is the same
// request as in chipinfo, but with 5000 as the last number where chipinfo has 8000.
const Control kFamilyRead = {kIn, kChipInfo, 0, 1, 64, 5000};

struct PasswordCase {
    // Also used as the test name, so it must be unique in its table and hold just letters, digits
    // and underscores.
    const char* what;
    uint32_t family;
    std::vector<uint8_t> password;
    // How many password requests must follow the family read.
    int sends;
    std::string out;
};

void PrintTo(const PasswordCase& c, std::ostream* os) { *os << c.what; }

class Password : public CliDeviceTest, public ::testing::WithParamInterface<PasswordCase> {};

// Runs the command on a password file and compares the complete list of transfers, so a missing,
// extra or reordered request fails the test.
TEST_P(Password, SentAsTheFamilyNeeds) {
    const PasswordCase& c = GetParam();
    StartChip(ChipOfFamily(c.family));
    const std::string path = Dir() + "/pwd.bin";
    WriteFile(path, c.password);
    const auto result = RunUpdate({"password", path});
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.status, 0);
    std::vector<Control> want = {kFamilyRead};
    const int length = static_cast<int>(c.password.size());
    // Both sendings must be identical, with the same signed sum and the same bytes. An empty
    // password still gives one request, with sum 0 and length 0.
    for (int i = 0; i < c.sends; ++i)
        want.push_back(
            {kOut, kPassword, PasswordValue(c.password), 0, length, 5000, Hex(c.password)});
    ExpectControls(want);
}

// Families 39 and 40 sit on the two sides of the limit: 39 and 0 need two sendings, 40 needs one.
// The value 0x80000000 shows that the comparison is unsigned, since as a signed number it would be
// negative and fall below the limit. Two sendings still print one "Pwd returned" line.
INSTANTIATE_TEST_SUITE_P(
    Table, Password,
    ::testing::Values(
        PasswordCase{"family_40_once", 40, Counting(1, 64), 1, "Pwd returned 64\n"},
        PasswordCase{"family_39_twice", 39, Counting(1, 64), 2, "Setting PWD..Pwd returned 64\n"},
        PasswordCase{"family_0_twice", 0, Counting(1, 8), 2, "Setting PWD..Pwd returned 8\n"},
        PasswordCase{"large_family_once", 0x80000000u, Counting(1, 8), 1, "Pwd returned 8\n"},
        // 0x80 counts as -128 and 0xff as -1: the sum is negative.
        PasswordCase{
            "high_bytes_lower_the_sum", 40, {0x80, 0x01, 0xff, 0x7f, 0xc0}, 1, "Pwd returned 5\n"},
        PasswordCase{"empty_file_sends_empty_password", 40, {}, 1, "Pwd returned 0\n"}),
    [](const auto& info) { return std::string(info.param.what); });

// The pause between the two sendings, seen through a preloaded usleep that
// notes each sleep in the output (virtual time: nothing really waits).
struct PauseCase {
    uint32_t family;
    std::string out;
    int sends;
};

void PrintTo(const PauseCase& c, std::ostream* os) { *os << "family " << c.family; }

class PasswordPause : public CliDeviceTest, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(PasswordPause, FiveSecondsBeforeTheSecondSending) {
    StartChip(ChipOfFamily(GetParam().family));
    const std::string path = Dir() + "/pwd.bin";
    WriteFile(path, Counting(1, 4));
    // The sleep logger goes first in the list, so that its usleep is found before others.
    // Libraries the fixture already preloads are appended after a colon, because setting the
    // variable anew would otherwise drop them.
    std::string preload = CLI_SLEEP_LOG_PRELOAD;
    for (const std::string& line : Environment())
        if (line.rfind("LD_PRELOAD=", 0) == 0) preload += ":" + line.substr(11);
    // Going through env replaces LD_PRELOAD for the tool alone and leaves the rest of the
    // fixture's environment as it is.
    const auto result = Run(
        {"/usr/bin/env", "LD_PRELOAD=" + preload, vchip_test::UpdateBinary(), "password", path});
    EXPECT_EQ(result.out, GetParam().out);
    EXPECT_EQ(result.status, 0);
    // Counts the password requests alone; the family read before them is skipped.
    int sent = 0;
    for (const json& entry : Controls()) sent += entry["bRequest"] == kPassword ? 1 : 0;
    EXPECT_EQ(sent, GetParam().sends);
}

// The pause is 5,000,000 microseconds. Family 40 is sent once, so its output must show no sleep at
// all.
INSTANTIATE_TEST_SUITE_P(
    Table, PasswordPause,
    ::testing::Values(PauseCase{39, "Setting PWD..[usleep 5000000]Pwd returned 4\n", 2},
                      PauseCase{40, "Pwd returned 4\n", 1}));

// A password argument the tool must turn down while the chip is still untouched.
struct PasswordRefusal {
    const char* what;
    std::vector<std::string> args;  // after "password"; "@" stands for the test folder
    std::string out;                // "@" stands for the test folder
    int exit_code;
};

void PrintTo(const PasswordRefusal& c, std::ostream* os) { *os << c.what; }

class PasswordRefused : public CliDeviceTest,
                        public ::testing::WithParamInterface<PasswordRefusal> {};

// The search goes on behind the inserted folder name, so an "@" inside the folder name itself is
// not replaced again, which could loop forever. With the folder /tmp/t, "@/p65.bin" becomes
// "/tmp/t/p65.bin".
std::string WithDir(std::string text, const std::string& dir) {
    for (std::size_t at = text.find('@'); at != std::string::npos;
         at = text.find('@', at + dir.size()))
        text.replace(at, 1, dir);
    return text;
}

// The chip is present and of a family that takes one sending, so nothing but the bad argument can
// stop the command.
TEST_P(PasswordRefused, BeforeAnyRequest) {
    const PasswordRefusal& c = GetParam();
    StartChip(ChipOfFamily(40));
    // One byte over the limit; the Password table shows that 64 bytes are accepted.
    WriteFile(Dir() + "/p65.bin", Counting(0, 65));
    std::vector<std::string> args = {"password"};
    for (const std::string& a : c.args) args.push_back(WithDir(a, Dir()));
    const auto result = RunUpdate(args);
    EXPECT_EQ(result.out, WithDir(c.out, Dir()));
    EXPECT_EQ(result.status, ShellStatus(c.exit_code));
    // Not even the family read may go out: the file is checked before the device is used.
    ExpectNoRequests();
}

// A missing argument, a missing file and a folder share the open error and -1. The folder case
// matters because Linux lets a program open a folder for reading, and the failure comes with the
// first read.
INSTANTIATE_TEST_SUITE_P(
    Table, PasswordRefused,
    ::testing::Values(
        PasswordRefusal{"too_large",
                        {"@/p65.bin"},
                        "[update]ERR(L495):size of file(@/p65.bin) is 65 too large!!\n",
                        -497},
        PasswordRefusal{"no_argument", {}, "[update]ERR(L488):Open file (none) failed\n", -1},
        PasswordRefusal{
            "missing_file", {"@/none.bin"}, "[update]ERR(L488):Open file @/none.bin failed\n", -1},
        PasswordRefusal{"a_folder", {"@"}, "[update]ERR(L488):Open file @ failed\n", -1},
        // Reports a size of 0 but holds more than 64 bytes.
        PasswordRefusal{"holds_more_than_it_reports",
                        {"/proc/self/status"},
                        "[update]ERR(L504):FAil in read pwd file (/proc/self/status), "
                        "rdLen(65) != TotalFileSz(0)\n",
                        -506}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(CliDeviceTest, PasswordWithoutChipFamilyIsAFailureForTheShell) {
    // Page 1 answers short: the family cannot be read (-512, whose low 8 bits are 0).
    StartChip(json{{"pages", {{"1", Hex(Counting(0, 32))}}}});
    const std::string path = Dir() + "/pwd.bin";
    WriteFile(path, Counting(1, 8));
    const auto result = RunUpdate({"password", path});
    EXPECT_EQ(result.out,
              "[update]ERR(L469):Fail in get chipinfo, want 64, actual 32\n"
              "[update]ERR(L511):Fail in get chip family\n");
    // A literal 1, not ShellStatus(-512), which would be 0 and look like success to a script.
    EXPECT_EQ(result.status, 1);
    // With the family unknown, the password must not be sent.
    ExpectControls({kFamilyRead});
}

struct PasswordFailCase {
    const char* what;
    uint32_t family;
    // Password requests that reach the chip, the failing one included.
    int sends;
    std::string out;
};

void PrintTo(const PasswordFailCase& c, std::ostream* os) { *os << c.what; }

class PasswordRequestFails : public CliDeviceTest,
                             public ::testing::WithParamInterface<PasswordFailCase> {};

TEST_P(PasswordRequestFails, ReportsTheNegativeResult) {
    const PasswordFailCase& c = GetParam();
    json chip = ChipOfFamily(c.family);
    // The fault names the password request, so the family read before it still succeeds and the
    // command gets as far as sending.
    chip["faults"] =
        json::array({{{"kind", "control_error"}, {"request", kPassword}, {"errno", "EPIPE"}}});
    StartChip(chip);
    const std::string path = Dir() + "/pwd.bin";
    WriteFile(path, Counting(1, 8));
    const auto result = RunUpdate({"password", path});
    EXPECT_EQ(result.out, c.out);
    // The transfer's own negative result becomes the exit code: -32 reaches the shell as 224.
    EXPECT_EQ(result.status, ShellStatus(-32));
    int sent = 0;
    for (const json& entry : Controls()) sent += entry["bRequest"] == kPassword ? 1 : 0;
    EXPECT_EQ(sent, c.sends);
}

INSTANTIATE_TEST_SUITE_P(Table, PasswordRequestFails,
                         ::testing::Values(PasswordFailCase{"once", 40, 1, "Pwd returned -32\n"},
                                           // A failed first sending is not repeated.
                                           PasswordFailCase{"twice_family", 39, 1,
                                                            "Setting PWD..Pwd returned -32\n"}),
                         [](const auto& info) { return std::string(info.param.what); });

// The chip judges the password itself (bytes and signed sum): the right file
// unlocks it, a wrong one leaves it locked.
TEST_F(CliDeviceTest, PasswordUnlocksTheChip) {
    // Chosen so that signed and unsigned sums differ: the signed sum is 53, or 0x0035, the
    // unsigned one 821, or 0x0335. A tool that adds unsigned bytes would leave the chip locked.
    const std::vector<uint8_t> secret = {0x73, 0x80, 0xff, 0x01, 0xc3, 0x7f};
    json chip = ChipOfFamily(40);
    chip["password"] = Hex(secret);
    chip["identify"] = {{"rom", "0203000000000000"}};
    StartChip(chip);
    const std::string wrong = Dir() + "/wrong.bin";
    const std::string right = Dir() + "/right.bin";
    // Differs from the right password in the last byte alone, which lowers the sum from 53 to 52.
    WriteFile(wrong, {0x73, 0x80, 0xff, 0x01, 0xc3, 0x7e});
    WriteFile(right, secret);
    // The sixth number is the one that tells locked from unlocked. The fifth reads 1 although the
    // profile gives 0 there.
    const std::string locked =
        "ZrvUsbIdentifyHost\nThis firmware version is 2-3-0-0-1-0-0-0\n"
        "Need Password...Password check NG\n";
    const std::string unlocked =
        "ZrvUsbIdentifyHost\nThis firmware version is 2-3-0-0-1-1-0-0\n"
        "Need Password...Password check OK\n";

    // The order matters, as the lock state lives in the chip across separate runs of the tool.
    // Sending a wrong password still exits with 0, because the transfer itself worked; the
    // identify run afterwards is what reveals the chip's verdict.
    EXPECT_EQ(RunUpdate({"identify", "8"}).out, locked);
    EXPECT_EQ(RunUpdate({"password", wrong}).status, 0);
    EXPECT_EQ(RunUpdate({"identify", "8"}).out, locked);
    EXPECT_EQ(RunUpdate({"password", right}).status, 0);
    EXPECT_EQ(RunUpdate({"identify", "8"}).out, unlocked);
}

// A chip that leaves the bus after its first request: the second request of
// the command cannot open the device, and the command fails with its code.
struct VanishCase {
    const char* what;
    json chip;
    // The word "@pwd" is replaced by the path of a password file written for the test.
    std::vector<std::string> args;
    std::string tail;  // the end of the output
    int exit_code;
};

void PrintTo(const VanishCase& c, std::ostream* os) { *os << c.what; }

class VanishesHalfWay : public CliDeviceTest, public ::testing::WithParamInterface<VanishCase> {};

TEST_P(VanishesHalfWay, FailsWithItsCode) {
    const VanishCase& c = GetParam();
    json chip = c.chip;
    // One request is answered and the next finds no device. For the password cases the answered
    // one is the family read.
    chip["faults"] = json::array({{{"kind", "vanish"}, {"after", 1}}});
    StartChip(chip);
    std::vector<std::string> args = c.args;
    for (std::string& a : args)
        if (a == "@pwd") {
            a = Dir() + "/pwd.bin";
            WriteFile(a, Counting(1, 8));
        }
    const auto result = RunUpdate(args);
    // Must be an ASSERT: if the output were shorter than the tail, the subtraction below would
    // wrap around and substr would throw.
    ASSERT_GE(result.out.size(), c.tail.size()) << result.out;
    EXPECT_EQ(result.out.substr(result.out.size() - c.tail.size()), c.tail) << result.out;
    EXPECT_NE(result.out.find("[LUSB]Fail in open dev\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.status, ShellStatus(c.exit_code));
    // The comparison above would also accept 0 if a code were a multiple of 256. This is a real
    // risk here: the failed page read reports -768, whose low 8 bits are 0, so the command must
    // return its own -908.
    EXPECT_NE(result.status, 0);
}

// The identify reply picks the way chipid goes on: one starting with 02 leads to a memory read,
// one starting with 03 to a page read. Both commands are thus cut off at their second request.
INSTANTIATE_TEST_SUITE_P(
    Table, VanishesHalfWay,
    ::testing::Values(
        VanishCase{"chipid_memory_read",
                   json{{"identify", {{"rom", "02000000"}}}},
                   {"chipid"},
                   "[update]ERR(L923):Fail in read chip id via ReadMem\n",
                   -924},
        VanishCase{"chipid_page_read",
                   json{{"identify", {{"rom", "03020000"}}}},
                   {"chipid"},
                   "[update]ERR(L907):Fail in get chipinfo, want 64, actual -768\n",
                   -908},
        VanishCase{
            "password_once", ChipOfFamily(40), {"password", "@pwd"}, "Pwd returned -715\n", -715},
        VanishCase{"password_twice_family",
                   ChipOfFamily(39),
                   {"password", "@pwd"},
                   "Setting PWD..Pwd returned -715\n",
                   -715}),
    [](const auto& info) { return std::string(info.param.what); });

// ---- reset ---------------------------------------------------------------------

TEST_F(CliDeviceTest, ResetSucceeds) {
    StartChip(json::object());
    const auto result = RunUpdate({"reset"});
    EXPECT_EQ(result.out,
              "reset quellbox device\n[LUSB]Reset Quellbox Device\n"
              "[update]reset succesful\n");
    // Reset gives the same status whether it works or fails, so the printed text and the
    // transcript have to tell the two apart.
    EXPECT_EQ(result.status, ShellStatus(kUnreported));
    // A reset is recorded as its own kind of operation, so it is counted in the transcript and not
    // among the control transfers.
    int resets = 0;
    for (const json& entry : Transcript()) resets += entry["op"] == "reset" ? 1 : 0;
    EXPECT_EQ(resets, 1);
}

TEST_F(CliDeviceTest, ResetOfADeviceClaimedElsewhereFails) {
    StartChip(json::object());
    // The holder gets the fixture's environment so that it claims the same virtual chip the tool
    // will try to open.
    ClaimHolder holder(Environment());
    // Without a held claim the reset could go through and the checks below would mean nothing, so
    // the test stops here.
    ASSERT_TRUE(holder.held());
    const auto result = RunUpdate({"reset"});
    // The claim must last until the tool has finished; releasing it earlier would let the tool in.
    holder.Release();
    // The link says why it could not open; then the command's failure line.
    EXPECT_EQ(result.out.rfind("[LUSB]Fail in claim interface, ret[-16]", 0), 0u) << result.out;
    const std::string tail = "[update]ERR(L1238):ERR: get info from device failed\n";
    ASSERT_GE(result.out.size(), tail.size());
    EXPECT_EQ(result.out.substr(result.out.size() - tail.size()), tail);
    // The command must give up before it announces the reset, and the transcript must show that
    // none took place.
    EXPECT_EQ(result.out.find("reset quellbox device"), std::string::npos);
    EXPECT_EQ(result.status, ShellStatus(kUnreported));
    for (const json& entry : Transcript()) EXPECT_NE(entry["op"], "reset") << entry.dump();
}

}  // namespace
}  // namespace cli_test
