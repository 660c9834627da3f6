// `update identify` and `update chipid` end to end against the virtual chip.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli_device_test.h"

namespace cli_test {
namespace {

// Printed before the request goes out, so it also appears when the transfer fails. It is absent
// when the length is refused earlier, which is how the tests tell the two refusals apart.
const std::string kIdentifyPrint = "ZrvUsbIdentifyHost\n";

// ---- identify ----------------------------------------------------------------

struct IdentifyCase {
    // Describes the case in failure output and, with other characters turned into underscores,
    // becomes part of the test name. It must stay unique within the table after that change.
    const char* what;
    json chip;
    std::vector<std::string> args;  // after "identify"
    int asked;                      // wLength on the wire
    std::string out;                // after the request's own line
    int exit_code;
};

void PrintTo(const IdentifyCase& c, std::ostream* os) { *os << c.what; }

class Identify : public CliDeviceTest, public ::testing::WithParamInterface<IdentifyCase> {};

// The output is compared whole, so an extra line, such as a password line that should not be
// there, fails the case. The control list pins the length asked on the wire, which stays 8 even
// when the chip sends fewer bytes.
TEST_P(Identify, PrintsAndReports) {
    const IdentifyCase& c = GetParam();
    StartChip(c.chip);
    std::vector<std::string> args = {"identify"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto result = RunUpdate(args);
    EXPECT_EQ(result.out, kIdentifyPrint + c.out);
    EXPECT_EQ(result.status, ShellStatus(c.exit_code));
    ExpectControls({IdentifyControl(c.asked)});
}

// A chip in the given stage answering `reply` to identify.
json StageChip(const std::string& stage, const std::vector<uint8_t>& reply) {
    // The reply is filed under the stage name, so the chip's stage and the key of its answer
    // cannot drift apart.
    return json{{"stage", stage}, {"identify", {{stage, Hex(reply)}}}};
}

// A ROM chip that holds a password (so it reports one as needed, not yet
// passed) and page maps 0x11 and 0x81 (a byte above 0x7f prints as negative).
json LockedRomChip() {
    // Bytes 4 and 5 are given as 0, yet the expected output shows 1 and 0 there: the chip sets
    // them from its password state. Bytes 6 and 7 are the page maps; as a signed byte 0x81 is 129
    // - 256 = -127.
    json chip = StageChip("rom", {2, 3, 5, 0, 0, 0, 0x11, 0x81});
    chip["password"] = "736563726574";
    return chip;
}

// A ROM chip whose identify reply is exactly `reply` (password bytes included).
json RomReplying(const std::vector<uint8_t>& reply) {
    // The reply is forced by a fault rule, so the chip's own password state does not alter bytes 4
    // and 5. That allows combinations such as "needed and passed", or password bytes next to a
    // zero version.
    return json{
        {"faults",
         json::array(
             {{{"kind", "reply"}, {"request", kIdentify}, {"data", Hex(reply)}, {"count", -1}}})}};
}

// Each extra line needs enough bytes asked for: the password line appears from length 6, the page
// maps at 8 but not at 7. Bytes are joined with a dash, so -127 after 17 reads 17--127, and the
// same byte widened to 32 bits prints as 0xffffff81. A fourth byte of 8 or 16, a later stage,
// leaves the version line alone. A version of four zero bytes fails with -800 even if later bytes
// are set, and an empty reply counts as zero.
INSTANTIATE_TEST_SUITE_P(
    Table, Identify,
    ::testing::Values(
        IdentifyCase{"default length shows four bytes only",
                     LockedRomChip(),
                     {},
                     4,
                     "This firmware version is 2-3-5-0\n",
                     0},
        IdentifyCase{"length 8: password NG and page maps",
                     LockedRomChip(),
                     {"8"},
                     8,
                     "This firmware version is 2-3-5-0-1-0-17--127\n"
                     "Need Password...Password check NG\n"
                     "SupportedPageMap--\t map 6 0x11, map 7 0xffffff81\n",
                     0},
        IdentifyCase{
            "length 8: password OK, no page map",
            RomReplying({2, 3, 5, 0, 1, 1, 0x22, 0}),
            {"8"},
            8,
            "This firmware version is 2-3-5-0-1-1-34-0\nNeed Password...Password check OK\n",
            0},
        IdentifyCase{"length 6 shows the password but not the page maps",
                     LockedRomChip(),
                     {"6"},
                     6,
                     "This firmware version is 2-3-5-0-1-0\nNeed Password...Password check NG\n",
                     0},
        IdentifyCase{"length 7 does not show the page maps",
                     LockedRomChip(),
                     {"7"},
                     7,
                     "This firmware version is 2-3-5-0-1-0-17\nNeed Password...Password check NG\n",
                     0},
        IdentifyCase{"no password needed",
                     StageChip("rom", {2, 3, 5, 0, 0, 0, 0, 0}),
                     {"8"},
                     8,
                     "This firmware version is 2-3-5-0-0-0-0-0\n",
                     0},
        IdentifyCase{"later stage prints the version only",
                     StageChip("tpl", {3, 1, 0, 16, 1, 0, 5, 5}),
                     {"8"},
                     8,
                     "This firmware version is 3-1-0-16-1-0-5-5\n",
                     0},
        IdentifyCase{"bl2 stage prints the version only",
                     StageChip("bl2", {2, 3, 0, 8, 1, 0, 5, 5}),
                     {"8"},
                     8,
                     "This firmware version is 2-3-0-8-1-0-5-5\n",
                     0},
        IdentifyCase{"all-zero version",
                     StageChip("rom", {0, 0, 0, 0}),
                     {},
                     4,
                     "This firmware version is 0-0-0-0\n"
                     "[update]ERR(L799):fw ver is error! Maybe SOC wrong state\n",
                     -800},
        IdentifyCase{"zero version with password bytes",
                     RomReplying({0, 0, 0, 0, 1, 0, 0, 7}),
                     {"8"},
                     8,
                     "This firmware version is 0-0-0-0-1-0-0-7\n"
                     "[update]ERR(L799):fw ver is error! Maybe SOC wrong state\n",
                     -800},
        // Bytes the chip does not send read as 0: no password line from stale bytes.
        IdentifyCase{
            "short reply", StageChip("rom", {2, 3}), {"8"}, 8, "This firmware version is 2-3\n", 0},
        IdentifyCase{"empty reply",
                     StageChip("rom", {}),
                     {"8"},
                     8,
                     "This firmware version is "
                     "[update]ERR(L799):fw ver is error! Maybe SOC wrong state\n",
                     -800}),
    [](const auto& info) {
        // Test names may hold letters, digits and underscores, while these descriptions have
        // spaces, colons and commas. The cast in the loop is needed because isalnum is undefined
        // for negative char values.
        std::string name = info.param.what;
        for (char& ch : name)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST_F(CliDeviceTest, IdentifyLengthBelowFourIsRefusedBeforeUsb) {
    StartChip(RomChip({2, 3, 5, 0}));
    // The four words cover the value just under the limit, zero, a negative number and text that
    // is no number. None starts with dev or path-, so each is taken as the length.
    for (const char* length : {"3", "0", "-4", "x"}) {
        const auto result = RunUpdate({"identify", length});
        // The expected number comes from atoi, like the one in the message: "x" gives 0 and so
        // reads "idLen 0 invalid".
        const int asked = std::atoi(length);
        EXPECT_EQ(result.out, "[update]ERR(L780):idLen " + std::to_string(asked) + " invalid\n");
        EXPECT_EQ(result.status, ShellStatus(-781));
    }
    ExpectNoRequests();
}

TEST_F(CliDeviceTest, IdentifyLengthNineIsRefusedByTheLink) {
    StartChip(RomChip({2, 3, 5, 0, 0, 0, 0, 0}));
    // Nine passes the command's own check, which refuses lengths below 4, and is stopped one layer
    // down by the limit of 8. The printed address changes from run to run, so the output is
    // checked by its start and by the text after the address.
    const auto result = RunUpdate({"identify", "9"});
    // The link names its refusal (with the buffer's address), then the command fails.
    EXPECT_EQ(result.out.rfind(kIdentifyPrint + "[LUSB]identify,", 0), 0u) << result.out;
    EXPECT_NE(result.out.find(",9(max 8)\nERR: get info from device failed\n"), std::string::npos)
        << result.out;
    // The code is positive here, and its low eight bits give 790 - 768 = 22.
    // IdentifyRequestFailing expects the same code, so the status alone does not tell a refusal
    // from a failed transfer.
    EXPECT_EQ(result.status, ShellStatus(790));
    ExpectNoRequests();
}

TEST_F(CliDeviceTest, IdentifyRequestFailing) {
    StartChip(json{
        {"faults",
         json::array({{{"kind", "control_error"}, {"request", kIdentify}, {"errno", "EPIPE"}}})}});
    const auto result = RunUpdate({"identify"});
    // Searching backwards from position 0 can match only at the start, so this is a "starts with"
    // test. The link's error text in the middle is checked by its fixed beginning alone.
    EXPECT_EQ(result.out.rfind(kIdentifyPrint, 0), 0u) << result.out;
    EXPECT_NE(result.out.find("[LUSB]IOCTL_IDENTIFY_HOST_Handler ret="), std::string::npos);
    // 33 is the length of the expected last line with its newline; the number has to change
    // together with the text.
    EXPECT_EQ(result.out.substr(result.out.size() - 33), "ERR: get info from device failed\n");
    EXPECT_EQ(result.status, ShellStatus(790));
}

// ---- chipid --------------------------------------------------------------------

const std::vector<uint8_t> kChipId = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x23,
                                      0x45, 0x67, 0x89, 0xab, 0xcd, 0x80};
// The bytes of kChipId in order, two digits each. The last one, 0x80, has its top bit set and
// would print as ffffff80 if it were widened as a signed value.
const char kChipIdLine[] = "ChipID is:0xdeadbeef0123456789abcd80\n";

// Page 1 with the chip id at bytes 20 to 31 and filler elsewhere.
std::vector<uint8_t> PageWithChipId() {
    std::vector<uint8_t> page = Counting(0x40, 64);
    // The page has 64 bytes and the id takes 12, so bytes 20 to 31 are overwritten. An id read
    // from a wrong offset would pick up filler and change the printed line.
    std::copy(kChipId.begin(), kChipId.end(), page.begin() + 20);
    return page;
}

struct ChipIdCase {
    // The first identify byte in the high half and the second in the low half: a reply starting 2,
    // 4 gives 0x204.
    int id_version;
    int stage_byte;    // 0 ROM, 8 BL2
    uint32_t address;  // 0: from page 1
};

void PrintTo(const ChipIdCase& c, std::ostream* os) { *os << "idVer " << std::hex << c.id_version; }

class ChipId : public CliDeviceTest, public ::testing::WithParamInterface<ChipIdCase> {};

// The first two identify bytes choose where the id is read: from a fixed memory address or from
// chip info page 1. The test puts the id in the expected place, then checks both the text and the
// one read that follows identify.
TEST_P(ChipId, EveryKnownVersion) {
    const ChipIdCase& c = GetParam();
    const uint8_t hi = static_cast<uint8_t>(c.id_version >> 8);
    const uint8_t lo = static_cast<uint8_t>(c.id_version);
    const std::string stage = c.stage_byte == 8 ? "bl2" : "rom";
    // The third byte, 7, is filler that shows up in the version line but has no part in the id
    // version. The fourth must agree with the stage name: 8 for bl2, 0 for rom.
    json chip = {{"stage", stage},
                 {"identify", {{stage, Hex({hi, lo, 7, static_cast<uint8_t>(c.stage_byte)})}}}};
    if (c.address != 0) {
        // The id in memory; page 1 holds something else there.
        chip["memory"] = json::array({{{"address", c.address}, {"data", Hex(kChipId)}}});
        chip["pages"] = {{"1", Hex(Counting(0x40, 64))}};
    } else {
        chip["pages"] = {{"1", Hex(PageWithChipId())}};
    }
    StartChip(chip);

    const auto result = RunUpdate({"chipid"});
    char version[64];
    // The same bytes appear in two forms: decimal in the version line, hexadecimal in the idVer
    // line. For 0x301 these are 3-1-7-8 and 0x301.
    std::snprintf(version, sizeof version, "This firmware version is %d-%d-7-%d\n", hi, lo,
                  c.stage_byte);
    char id_version[64];
    std::snprintf(id_version, sizeof id_version, "[update]idVer is 0x%x\n", c.id_version);
    const std::string by_page = c.address == 0 ? "[update]get chpid by chip info page\n" : "";
    EXPECT_EQ(result.out, kIdentifyPrint + version + id_version + by_page + kChipIdLine);
    EXPECT_EQ(result.status, 0);
    // A memory address travels in two 16-bit halves, high half first: 0xd9013c24 goes out as value
    // 0xd901 and index 0x3c24, with 12 bytes asked for. The page read asks for the whole 64 bytes,
    // with the page number as index.
    if (c.address != 0) {
        ExpectControls({IdentifyControl(4),
                        {kIn, kReadMemory, static_cast<int>(c.address >> 16),
                         static_cast<int>(c.address & 0xFFFF), 12, 5000, Hex(kChipId)}});
    } else {
        ExpectControls({IdentifyControl(4), {kIn, kChipInfo, 0, 1, 64, 8000}});
    }
}

// Neighbouring versions do not share a source: 0x202 and 0x204 use different addresses, and 0x203
// between them uses the page. A new version needs its own row, since nothing can be derived from
// the numbers around it.
INSTANTIATE_TEST_SUITE_P(
    Table, ChipId,
    ::testing::Values(ChipIdCase{0x200, 0, 0xd9013c24}, ChipIdCase{0x201, 0, 0xd9013c24},
                      ChipIdCase{0x202, 0, 0xc8013c24}, ChipIdCase{0x204, 0, 0xd900d400},
                      ChipIdCase{0x205, 0, 0xfffcd400}, ChipIdCase{0x300, 8, 0xfffcd400},
                      ChipIdCase{0x203, 0, 0}, ChipIdCase{0x301, 8, 0}, ChipIdCase{0x302, 0, 0}));

struct ChipIdFailCase {
    const char* what;
    json chip;
    std::string tail;  // output after the identify request's line
    int exit_code;
    int requests;  // control transfers sent
};

void PrintTo(const ChipIdFailCase& c, std::ostream* os) { *os << c.what; }

class ChipIdFails : public CliDeviceTest, public ::testing::WithParamInterface<ChipIdFailCase> {};

// The number of transfers shows where the command stopped: one means that identify ran and no read
// followed, two that the page read itself came back wrong.
TEST_P(ChipIdFails, WithItsMessage) {
    const ChipIdFailCase& c = GetParam();
    StartChip(c.chip);
    const auto result = RunUpdate({"chipid"});
    EXPECT_EQ(result.out, kIdentifyPrint + c.tail);
    EXPECT_EQ(result.status, ShellStatus(c.exit_code));
    EXPECT_EQ(Controls().size(), static_cast<std::size_t>(c.requests));
}

// In signed_low_byte the second byte 0x82 counts as -126, so the id version is 0x300 - 126 =
// 0x282, which is not in the list of known versions. A fourth byte of 0x10 is neither ROM nor BL2
// and stops before idVer is printed. For all_zero_identify the inner -800 appears in the text, but
// the command exits with its own -871.
INSTANTIATE_TEST_SUITE_P(
    Table, ChipIdFails,
    ::testing::Values(ChipIdFailCase{"unsupported_version", RomChip({2, 6, 0, 0}),
                                     "This firmware version is 2-6-0-0\n[update]idVer is 0x206\n"
                                     "[update]ERR(L915):idVer(0x206) cannot support chipid\n",
                                     -916, 1},
                      // Bytes of 0x80 and above count as negative: 0x03 0x82 is 0x282, no chip.
                      ChipIdFailCase{"signed_low_byte", RomChip({3, 0x82, 0, 0}),
                                     "This firmware version is 3--126-0-0\n[update]idVer is 0x282\n"
                                     "[update]ERR(L915):idVer(0x282) cannot support chipid\n",
                                     -916, 1},
                      ChipIdFailCase{
                          "stage_not_bl1_bl2",
                          json{{"stage", "tpl"}, {"identify", {{"tpl", "03020010"}}}},
                          "This firmware version is 3-2-0-16\n"
                          "[update]ERR(L875):romStage not bl1/bl2, cannot support chipid\n",
                          -876, 1},
                      ChipIdFailCase{"all_zero_identify", RomChip({0, 0, 0, 0}),
                                     "This firmware version is 0-0-0-0\n"
                                     "[update]ERR(L799):fw ver is error! Maybe SOC wrong state\n"
                                     "[update]ERR(L870):Fail in identifyHost, ret=-800\n",
                                     -871, 1},
                      ChipIdFailCase{"short_page",
                                     json{{"identify", {{"rom", "03020000"}}},
                                          {"pages", {{"1", Hex(Counting(0, 32))}}}},
                                     "This firmware version is 3-2-0-0\n[update]idVer is 0x302\n"
                                     "[update]get chpid by chip info page\n"
                                     "[update]ERR(L907):Fail in get chipinfo, want 64, actual 32\n",
                                     -908, 2}));

TEST_F(CliDeviceTest, ChipIdMemoryReadFailing) {
    // Version 0x200 takes its id from memory, so the read that fails is the memory request and
    // identify before it succeeds.
    StartChip(json{{"identify", {{"rom", "02000000"}}},
                   {"faults", json::array({{{"kind", "control_error"},
                                            {"request", kReadMemory},
                                            {"errno", "EPIPE"}}})}});
    const auto result = RunUpdate({"chipid"});
    EXPECT_EQ(result.out.rfind(kIdentifyPrint + "This firmware version is 2-0-0-0\n"
                                                "[update]idVer is 0x200\n",
                               0),
              0u)
        << result.out;
    const std::string tail = "[update]ERR(L923):Fail in read chip id via ReadMem\n";
    // A fatal check, since the next line subtracts the two sizes and a shorter output would make
    // the position wrap round.
    ASSERT_GE(result.out.size(), tail.size());
    EXPECT_EQ(result.out.substr(result.out.size() - tail.size()), tail);
    // A failed read must not be followed by an id line built from whatever the buffer held.
    EXPECT_EQ(result.out.find("ChipID is"), std::string::npos);
    EXPECT_EQ(result.status, ShellStatus(-924));
}

}  // namespace
}  // namespace cli_test
