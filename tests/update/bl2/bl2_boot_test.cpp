// `update bl2_boot FIP` end to end against the virtual chip's BL2: the
// conversation byte for byte, the hand-over to the TPL, and every way it fails.
#include <functional>

#include "bl2_wire.h"

namespace bl2_test {
namespace {

// In the expected texts, a failure's code is one more than the L number of its message, negated:
// L1108 goes with -1109, L1194 with -1195 and L1209 with -1210. An exit status keeps 8 bits, so
// -1109 arrives as -1109 + 1280 = 171; comparisons therefore go through ShellStatus.
constexpr int kBl2ReportedError = -1109;
constexpr int kParseFailed = -1195;
constexpr int kDownloadFailed = -1210;

// Expected whenever the conversation reaches BL2's end request, even after a checksum that BL2
// refused.
const std::string kEnd = "[LUSB]BL2 END, waiting TPL plug-in...\n";

// Several pieces, as a FIP is served: a small header, 64 KiB at 0x4000 (one
// block), 100000 bytes without a checksum and with its own sequence number
// (two blocks), a request the host does not support, an empty request, the end.
TEST_F(Bl2DeviceTest, BootServesEveryPieceAndHandsOverToTheTpl) {
    // A request without a tag appears on the wire as "BL2R", and one without "seq" takes its
    // position in the list. FIP2's own 9 does not shift the count: the requests after it are 4, 5
    // and 6.
    StartBl2(json::array(
        {{{"tag", "BL2H"}, {"offset", 0}, {"size", 4096}},
         {{"tag", "FIP1"}, {"offset", 0x4000}, {"size", 65536}},
         {{"tag", "FIP2"}, {"offset", 0x14000}, {"size", 100000}, {"flags", 1}, {"seq", 9}},
         {{"flags", 0x80}},
         {{"tag", "AB"}, {"offset", 0x30000}, {"size", 0}},
         {{"type", 1}}}));
    // The relative name resolves in the test's own folder, which is Run's default working
    // directory.
    const auto result = RunUpdate({"bl2_boot", "fip.bin"});

    // The tool prints offsets in decimal: 0x4000 is 16384, 0x14000 is 81920 and 0x30000 is 196608.
    EXPECT_EQ(result.out, ServedLines("BL2H", 4096, 0, 1) + ServedLines("FIP1", 65536, 16384, 2) +
                              ServedLines("FIP2", 100000, 81920, 9) +
                              "[LUSB]ERR(L1214):cmd ABCE unsupported yet\n" +
                              ServedLines("AB", 0, 196608, 5) + kEnd);
    EXPECT_EQ(result.status, 0);

    // The braces give tag, sequence, offset, size. RequestBlock takes size before offset, so the
    // two numbers swap places between these calls.
    Wire want = ServedRequest(image_, {"BL2H", 1, 0, 4096});
    Append(want, ServedRequest(image_, {"FIP1", 2, 0x4000, 65536}));
    Append(want, ServedRequest(image_, {"FIP2", 9, 0x14000, 100000, 1, false}));
    // The unsupported request is refused with FAIL and gets no announcement and no data; the host
    // then simply asks for the next one.
    Append(want, {Next(), BlockIn(RequestBlock("BL2R", 4, 0, 0, 0x80)), HostSays("FAIL")});
    Append(want, ServedRequest(image_, {"AB", 5, 0x30000, 0}));
    Append(want, {Next(), BlockIn(RequestBlock("BL2R", 6, 0, 0, 0, 1)), HostSays("OKAY")});
    EXPECT_EQ(Steps(), want);

    // The edge cases of the wire, spelled out: 64 KiB at 0x4000 is one block
    // announced 0/0xFFFF with its trailer at 32/511; 100000 bytes go as
    // 65536 + 34464, announced 0/0xFFFF and 128/34463; no checksum: sum 0.
    EXPECT_EQ(want[12], Announce(0, 0xFFFF));
    EXPECT_EQ(want[15], Announce(32, 511));
    EXPECT_EQ(want[21], Announce(0, 0xFFFF));
    EXPECT_EQ(want[24], Announce(128, 34463));
    EXPECT_EQ(want[28], DataOut(Trailer(9, 0)));

    // The chip's own account, checked apart from the tool's output and the transcript.
    const json status = ChipStatus(0);
    EXPECT_EQ(status["stage"], "tpl");
    EXPECT_EQ(status["devnum"], 5);
    const json& served = status["conversations"]["bl2_downloads"];
    // Four of the six scripted requests count as downloads, the empty one included; the
    // unsupported request and the end request do not.
    ASSERT_EQ(served.size(), 4u) << served.dump();
    for (const json& request : served) EXPECT_TRUE(request["okay"].get<bool>()) << request.dump();
}

// The tool's own route: the link is closed again on every way out.
TEST_F(Bl2DeviceTest, BootWithoutImagePathClosesTheLink) {
    StartBl2(json::array());
    const auto result = RunUpdate({"bl2_boot"});
    EXPECT_EQ(result.out, "[LUSB]ERR(L1178):need fip image path\n");
    EXPECT_EQ(result.status, ShellStatus(-1179));
    EXPECT_TRUE(Steps().empty());
    std::vector<std::string> ops;
    // Steps() is empty here although the device was opened and claimed, so the link itself has to
    // be checked in the raw transcript.
    for (const json& entry : Transcript()) ops.push_back(entry["op"]);
    EXPECT_EQ(ops, (std::vector<std::string>{"open", "claim", "release", "close"}));
}

// The file is tried before BL2 is asked for anything: no step reaches the wire, and the script can
// stay empty.
TEST_F(Bl2DeviceTest, BootWithAnImageThatCannotBeOpened) {
    StartBl2(json::array());
    const auto result = RunUpdate({"bl2_boot", "missing.bin"});
    EXPECT_EQ(result.out, "[LUSB]ERR(L1186):Fail in open file(missing.bin)\n");
    EXPECT_EQ(result.status, ShellStatus(-1187));
    EXPECT_TRUE(Steps().empty());
}

// One failing (or odd) conversation: BL2's script and faults, what the tool
// prints, its exit code and the whole wire.
struct BootCase {
    const char* name;
    // BL2's script, in the order it makes its requests.
    json requests;
    json faults;
    // The whole of stdout, compared exactly, so a missing or an additional line fails the case.
    std::string out;
    // The tool's own code, before it is cut down to an exit status.
    int exit_code;
    // A function and not a ready value, because the image belongs to the fixture and does not
    // exist yet when the table is built.
    std::function<Wire(const Bytes& image)> wire;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in BootCase's namespace.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const BootCase& c, std::ostream* os) { *os << c.name; }

class BootFailure : public Bl2DeviceTest, public ::testing::WithParamInterface<BootCase> {};

TEST_P(BootFailure, EndsWithItsMessageAndAFailureStatus) {
    const BootCase& c = GetParam();
    StartBl2(c.requests, c.faults);
    const auto result = RunUpdate({"bl2_boot", "fip.bin"});
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.status, ShellStatus(c.exit_code));
    EXPECT_EQ(Steps(), c.wire(image_));
}

// The first data request's opening: its request block and the host's OKAY.
Wire Opening(const std::string& tag, uint32_t seq, uint32_t size, uint32_t offset) {
    // Size comes before offset here, while OutsideTheFile below takes offset first. Both are
    // uint32_t, so the compiler will not notice a swap.
    return {Next(), BlockIn(RequestBlock(tag, seq, size, offset)), HostSays("OKAY")};
}

// A request that the file cannot satisfy: announced, then refused before
// anything is read.
BootCase OutsideTheFile(const char* name, uint32_t offset, uint32_t size, const char* where) {
    // `where` is the hex text of the request's offset, not of the point where the file ends: for
    // 190000 it is 0x2e630. `name` is kept as a bare pointer, so it must be a string literal or
    // live as long as the table.
    return BootCase{
        name,
        json::array({{{"offset", offset}, {"size", size}}}),
        json::array(),
        FieldLines("BL2R", size, offset, 1) + "[LUSB]ERR(L1032):Fail in read file at offset " +
            where + "\n[LUSB]ERR(L1209):fail in download, sequence 1\n",
        kDownloadFailed,
        [=](const Bytes&) {
            // Captured by copy, since the parameters are gone by the time the test calls this.
            Wire wire = Opening("BL2R", 1, size, offset);
            // The second number is the block's length less one, with blocks capped at 65536 bytes:
            // 16 gives 15 and 0xFFFFFFFF gives 0xFFFF. The size must not be 0, or the subtraction
            // would wrap.
            wire.push_back(Announce(0, static_cast<int>(std::min<uint32_t>(size, 65536) - 1)));
            return wire;
        }};
}

// The same line follows a refused block and a refused trailer; what comes after it differs. A
// block ends the download with -843, a trailer just reports the checksum.
const std::string kFailWord = "[LUSB]ERR(L842):Get CSW, result[FAIL]\n";

INSTANTIATE_TEST_SUITE_P(
    Table, BootFailure,
    ::testing::Values(
        // BL2 reports an error: the message stays, the boot is a failure.
        BootCase{"error_report_fe",
                 json::array({{{"type", 0xFE}}}),
                 json::array(),
                 "[LUSB]ERR(L1108):bl2 report err, code=-2\n",
                 kBl2ReportedError,
                 [](const Bytes&) {
                     // The code is the type byte read as a signed 8-bit number: 0xFE is 254 - 256
                     // = -2. In the two noise cases below, 0xA5 gives 165 - 256 = -91 and 0x22
                     // stays 34.
                     return Wire{Next(), BlockIn(RequestBlock("BL2R", 1, 0, 0, 0, 0xFE)), HostSays("FAIL")};
                 }},
        // A block of noise reads as an error report of code 0xA5.
        BootCase{"garbled_block",
                 json::array({{{"raw", Hex(Bytes(512, 0xA5))}}}),
                 json::array(),
                 "[LUSB]ERR(L1108):bl2 report err, code=-91\n",
                 kBl2ReportedError,
                 [](const Bytes&) { return Wire{Next(), BlockIn(Bytes(512, 0xA5)), HostSays("FAIL")}; }},
        BootCase{"short_block",
                 json::array({{{"raw", Hex(Bytes(100, 0x11))}}}),
                 json::array(),
                 "[LUSB]get cbw failed, want 512, ret 100\n[LUSB]ERR(L1194):fail in parse cmd, ret=-1101\n",
                 kParseFailed,
                 [](const Bytes&) { return Wire{Next(), BlockIn(Bytes(100, 0x11))}; }},
        // More than the 512 bytes asked for: the host takes its 512 (here
        // an error report of code 0x22) and no more.
        BootCase{"overlong_block",
                 json::array({{{"raw", Hex(Bytes(1024, 0x22))}}}),
                 json::array(),
                 "[LUSB]ERR(L1108):bl2 report err, code=34\n",
                 kBl2ReportedError,
                 [](const Bytes&) { return Wire{Next(), BlockIn(Bytes(512, 0x22)), HostSays("FAIL")}; }},
        BootCase{"data_block_answered_fail",
                 json::array({{{"offset", 0x100}, {"size", 100000}}}),
                 json::array({{{"kind", "wrong_ack"}, {"request", 0x60}, {"occurrence", 2}}}),
                 FieldLines("BL2R", 100000, 256, 1) + kFailWord +
                     "[LUSB]ERR(L1046):Fail get csw transfer, ret -843\n"
                     "[LUSB]ERR(L1209):fail in download, sequence 1\n",
                 kDownloadFailed,
                 [](const Bytes& image) {
                     // The fault hits the second announcement, which is the second block: 100000 -
                     // 65536 = 34464 bytes, read from 0x100 + 0x10000 = 0x10100. After its FAIL no
                     // trailer is sent.
                     Wire wire = Opening("BL2R", 1, 100000, 0x100);
                     Append(wire, {Announce(0, 0xFFFF), DataOut(Piece(image, 0x100, 65536)), Bl2Says("OKAY"),
                                   Announce(128, 34463), DataOut(Piece(image, 0x10100, 34464)),
                                   Bl2Says("FAIL")});
                     return wire;
                 }},
        // BL2 finds the checksum wrong: reported, and BL2 is asked again.
        BootCase{"trailer_answered_fail_polling_goes_on",
                 json::array({{{"tag", "FIP1"}, {"offset", 0}, {"size", 4096}}, {{"type", 1}}}),
                 json::array({{{"kind", "bad_checksum"}, {"request", 0x60}}}),
                 FieldLines("FIP1", 4096, 0, 1) + "[LUSB]before wait sum\n" + kFailWord +
                     "[LUSB]check sum FAIL\n" + kEnd,
                 0,
                 [](const Bytes& image) {
                     Served first{"FIP1", 1, 0, 4096};
                     // Just BL2's final word changes; the block and the trailer still go out as in
                     // a good download.
                     first.verdict = "FAIL";
                     Wire wire = ServedRequest(image, first);
                     // The second request is the end, answered OKAY, which is why this case
                     // expects exit code 0 in spite of the refused checksum.
                     Append(wire, {Next(), BlockIn(RequestBlock("BL2R", 2, 0, 0, 0, 1)), HostSays("OKAY")});
                     return wire;
                 }},
        OutsideTheFile("past_the_end", 190000, 65536, "0x2e630"),
        // Nothing of a request the file cannot finish is sent, not even the
        // whole blocks in front of the end.
        OutsideTheFile("one_byte_past_the_end", 0, kFipSize + 1, "0x0"),
        OutsideTheFile("offset_2GiB", 0x80000000, 16, "0x80000000"),
        OutsideTheFile("offset_4GiB_minus_1", 0xFFFFFFFF, 1, "0xffffffff"),
        // A size near 4 GiB must not wrap into "no blocks".
        OutsideTheFile("size_4GiB_minus_1", 0, 0xFFFFFFFF, "0x0"),
        OutsideTheFile("end_wraps_at_4GiB", 16, 0xFFFFFFF0, "0x10"),
        BootCase{"bl2_asks_past_any_image",
                 json::array({{{"offset", 0}, {"size", 4096}}}),
                 json::array({{{"kind", "bl2_past_end"}}}),
                 FieldLines("BL2R", 4096, 0x7FFFF000, 1) +
                     "[LUSB]ERR(L1032):Fail in read file at offset 0x7ffff000\n"
                     "[LUSB]ERR(L1209):fail in download, sequence 1\n",
                 kDownloadFailed,
                 [](const Bytes&) {
                     // The script asks for offset 0, but the fault makes BL2 send 0x7FFFF000, so
                     // the wire and the printed fields carry the faulty offset.
                     Wire wire = Opening("BL2R", 1, 4096, 0x7FFFF000);
                     wire.push_back(Announce(0, 4095));
                     return wire;
                 }},
        BootCase{"bl2_never_answers_the_start",
                 json::array({{{"size", 16}}}),
                 json::array({{{"kind", "control_stall"}, {"request", 0x50}}}),
                 "[LUSB]ERR(L1091):Fail in start cmd, ret=-110\n"
                 "[LUSB]ERR(L1194):fail in parse cmd, ret=-1092\n",
                 kParseFailed,
                 [](const Bytes&) { return Wire{Next(3000, -110)}; }},
        BootCase{"bl2_never_sends_its_block",
                 json::array({{{"size", 16}}}),
                 json::array({{{"kind", "bulk_missing"}, {"endpoint", 129}}}),
                 "[LUSB]get cbw failed, want 512, ret -110\n[LUSB]ERR(L1194):fail in parse cmd, ret=-1101\n",
                 kParseFailed,
                 [](const Bytes&) { return Wire{Next(), Bulk(true, 3000, -110, {})}; }},
        BootCase{"status_word_not_taken",
                 json::array({{{"size", 16}}}),
                 json::array({{{"kind", "bulk_error"}, {"endpoint", 2}, {"errno", "EPIPE"}}}),
                 FieldLines("BL2R", 16, 0, 1) + "[LUSB]ERR(L836):Fail in [Send] csw, ret=-32\n"
                                                "[LUSB]ERR(L1139):FAil in send csw, ret -837\n"
                                                "[LUSB]ERR(L1194):fail in parse cmd, ret=-1140\n",
                 kParseFailed,
                 [](const Bytes&) {
                     // Opening() does not fit because its third step is a status word that BL2
                     // accepts. Here that send returns -32 (EPIPE), and the failure climbs through
                     // three messages: L836, L1139 and L1194.
                     return Wire{Next(), BlockIn(RequestBlock("BL2R", 1, 16, 0)),
                                 Bulk(false, 30000, -32, StatusWord("OKAY"))};
                 }},
        BootCase{"block_announcement_fails",
                 json::array({{{"size", 16}}}),
                 json::array({{{"kind", "control_error"}, {"request", 0x60}, {"errno", "EIO"}}}),
                 FieldLines("BL2R", 16, 0, 1) + "[LUSB]ERR(L1026):Fail in cmd4, ret -5\n"
                                                "[LUSB]ERR(L1209):fail in download, sequence 1\n",
                 kDownloadFailed,
                 [](const Bytes&) {
                     Wire wire = Opening("BL2R", 1, 16, 0);
                     // The announcement itself returns -5 (EIO), so no data follows it.
                     wire.push_back(Announce(0, 15, 5000, -5));
                     return wire;
                 }},
        BootCase{"trailer_announcement_fails",
                 json::array({{{"size", 16}}}),
                 json::array({{{"kind", "control_error"}, {"request", 0x60}, {"occurrence", 2}}}),
                 FieldLines("BL2R", 16, 0, 1) + "[LUSB]ERR(L1057):Fail in cmd4, ret -32\n"
                                                "[LUSB]ERR(L1209):fail in download, sequence 1\n",
                 kDownloadFailed,
                 [](const Bytes& image) {
                     Wire wire = Opening("BL2R", 1, 16, 0);
                     // Occurrence 2 of request 0x60 is the trailer's announcement, as the 16 bytes
                     // fit in one block. The data has been accepted by then, yet the download
                     // still counts as failed.
                     Append(wire, {Announce(0, 15), DataOut(Piece(image, 0, 16)), Bl2Says("OKAY"),
                                   Announce(0, 511, 5000, -32)});
                     return wire;
                 }},
        BootCase{"data_block_taken_short",
                 json::array({{{"size", 4096}}}),
                 json::array({{{"kind", "bulk_short"}, {"endpoint", 2}, {"occurrence", 2}, {"length", 100}}}),
                 FieldLines("BL2R", 4096, 0, 1) + "[LUSB]ERR(L1038):Fail in down data, want 4096, but 100\n"
                                                  "[LUSB]ERR(L1209):fail in download, sequence 1\n",
                 kDownloadFailed,
                 [](const Bytes& image) {
                     Wire wire = Opening("BL2R", 1, 4096, 0);
                     // Occurrence 2 on endpoint 2 is the data block, the first being the host's
                     // OKAY. The step lists the full 4096 bytes offered, while its result is the
                     // 100 that were taken.
                     Append(wire, {Announce(0, 4095), Bulk(false, 30000, 100, Piece(image, 0, 4096))});
                     return wire;
                 }},
        BootCase{"trailer_taken_short",
                 json::array({{{"size", 16}}}),
                 json::array({{{"kind", "bulk_short"}, {"endpoint", 2}, {"occurrence", 3}, {"length", 100}}}),
                 FieldLines("BL2R", 16, 0, 1) + "[LUSB]ERR(L1068):Fail in csw, ret =100\n"
                                                "[LUSB]ERR(L1209):fail in download, sequence 1\n",
                 kDownloadFailed,
                 [](const Bytes& image) {
                     Wire wire = Opening("BL2R", 1, 16, 0);
                     // The third transfer to endpoint 2, after the OKAY and the data, is the
                     // trailer. It carries sequence 1 and the sum of the 16 bytes sent, and BL2
                     // gives no verdict after the short transfer.
                     Append(wire, {Announce(0, 15), DataOut(Piece(image, 0, 16)), Bl2Says("OKAY"),
                                   Announce(0, 511), Bulk(false, 30000, 100, Trailer(1, WordSum(Piece(image, 0, 16))))});
                     return wire;
                 }},
        // BL2 leaves the bus in the middle of the first 64 KiB block: it
        // serves 5 requests, the last of them the block's first 16 KiB URB.
        BootCase{"bl2_leaves_the_bus_mid_block",
                 json::array({{{"size", 65536}}}),
                 json::array({{{"kind", "vanish"}, {"after", 5}}}),
                 FieldLines("BL2R", 65536, 0, 1) + "[LUSB]ERR(L1038):Fail in down data, want 65536, but -19\n"
                                                   "[LUSB]ERR(L1209):fail in download, sequence 1\n",
                 kDownloadFailed,
                 [](const Bytes& image) {
                     Wire wire = Opening("BL2R", 1, 65536, 0);
                     // The five served requests are the start, the request block, the OKAY, the
                     // announcement and the first 16 KiB. The step holds 32768 bytes because the
                     // next 16 KiB had been submitted when the chip was gone; -19 is ENODEV. The
                     // remaining half of the block is not sent.
                     Append(wire, {Announce(0, 0xFFFF), Bulk(false, 30000, -19, Piece(image, 0, 32768))});
                     return wire;
                 }}),
    [](const ::testing::TestParamInfo<BootCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bl2_test
