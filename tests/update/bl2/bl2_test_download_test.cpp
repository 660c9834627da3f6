// `update bl2_test FIP` end to end: exactly one data request served, the
// flags ignored and the checksum always sent; its failures; and, through a
// probe, the caller's time-out on the control requests.
#include "bl2_wire.h"
#include "build_tree.h"

namespace bl2_test {
namespace {

// Runs the test download against a simulated BL2 chip and checks the printed text, the exit status
// and the full sequence of USB steps together. StartBl2 writes the FIP image and scripts the
// chip's requests and faults; after the run, Steps() turns the recorded traffic into a list that
// must equal one built from the same image bytes. One table goes through the command line, a
// second through the probe with a 100 ms time-out.
const std::string kFailWord = "[LUSB]ERR(L842):Get CSW, result[FAIL]\n";

// The test download's time-outs: the caller's on the control requests
// (5000 from the command line), 30 s on the request block.
Served TestServed(const std::string& tag, uint32_t seq, uint32_t offset, uint32_t size,
                  int timeout = 5000) {
    // The positional order is tag, seq, offset, size, while RequestBlock, TestOpening and
    // FieldLines take the size before the offset; both are uint32_t, so the compiler cannot catch
    // a swap.
    Served request{tag, seq, offset, size};
    request.next_timeout = timeout;
    request.block_timeout = 30000;
    request.announce_timeout = timeout;
    return request;
}

// Gives the steps shared by command-line runs that fail after the request has been accepted; the
// table rows append what follows.
Wire TestOpening(const std::string& tag, uint32_t seq, uint32_t size, uint32_t offset) {
    return {Next(5000), BlockIn(RequestBlock(tag, seq, size, offset), 30000), HostSays("OKAY")};
}

// Flags 0x81 (unsupported, no checksum) are not looked at: the request is
// served with its checksum, BL2 (expecting 0) says FAIL, and the call still
// succeeds. BL2's next request is not asked for.
TEST_F(Bl2DeviceTest, TestServesOneRequestWithItsChecksumWhateverTheFlags) {
    // The second request is bait: a tool that went on serving would add another 0x50 step, and the
    // whole-wire comparison below would fail.
    StartBl2(json::array(
        {{{"tag", "TST1"}, {"offset", 0x4000}, {"size", 100000}, {"flags", 0x81}, {"seq", 3}},
         {{"offset", 0}, {"size", 16}}}));
    const auto result = RunUpdate({"bl2_test", "fip.bin"});
    EXPECT_EQ(result.out, FieldLines("TST1", 100000, 16384, 3) + "[LUSB]before wait sum\n" +
                              kFailWord + "[LUSB]check sum FAIL\n");
    EXPECT_EQ(result.status, 0);

    Served served = TestServed("TST1", 3, 0x4000, 100000);
    served.flags = 0x81;
    served.verdict = "FAIL";
    // The 100000 bytes travel as 65536 and 34464, announced as (0, 65535) and (128, 34463), since
    // 65536 / 512 is 128. The trailer is announced as (32, 511), from 0x4000 / 512.
    EXPECT_EQ(Steps(), ServedRequest(image_, served));
    const json status = ChipStatus(0);
    EXPECT_EQ(status["stage"], "bl2");
    const json& downloads = status["conversations"]["bl2_downloads"];
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0]["trailer_sum"], downloads[0]["sum"]);
    // Without this, a chip that reported 0 for both sums would satisfy the equality above.
    EXPECT_NE(downloads[0]["sum"], 0);
}

// One scripted run and its expected outcome. The wire is a function because the image belongs to
// the fixture and exists only once a test runs.
struct TestCase {
    const char* name;
    std::vector<std::string> args;  // after "bl2_test"
    json requests;
    json faults;
    std::string out;
    int exit_code;
    std::function<Wire(const Bytes& image)> wire;
};

void PrintTo(const TestCase& c, std::ostream* os) { *os << c.name; }

class TestDownload : public Bl2DeviceTest, public ::testing::WithParamInterface<TestCase> {};

TEST_P(TestDownload, EndsAsItShould) {
    const TestCase& c = GetParam();
    // The chip is started even for rows that stop at the command line, so their empty wire shows
    // that a device which was present was left alone.
    StartBl2(c.requests, c.faults);
    std::vector<std::string> args = {"bl2_test"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto result = RunUpdate(args);
    EXPECT_EQ(result.out, c.out);
    // Only the low byte survives: -926 becomes 98. Codes 256 apart look the same here, so the
    // exact output must tell them apart.
    EXPECT_EQ(result.status, ShellStatus(c.exit_code));
    EXPECT_EQ(Steps(), c.wire(image_));
}

const std::vector<std::string> kFip = {"fip.bin"};

INSTANTIATE_TEST_SUITE_P(
    Table, TestDownload,
    ::testing::Values(
        // The end, or an error report: the fields are printed, nothing is answered.
        TestCase{"end_block", kFip, json::array({{{"type", 1}}}), json::array(),
                 FieldLines("BL2R", 0, 0, 1, 1), -926,
                 [](const Bytes&) {
                     return Wire{Next(5000), BlockIn(RequestBlock("BL2R", 1, 0, 0, 0, 1), 30000)};
                 }},
        TestCase{"error_report", kFip, json::array({{{"tag", "ER"}, {"type", 0xFE}}}),
                 json::array(), FieldLines("ER", 0, 0, 1, -2), -926,
                 [](const Bytes&) {
                     // The type byte 0xFE is printed as a signed value, 254 - 256 = -2, while the
                     // wire still carries 0xFE. The two-letter tag is padded with zero bytes.
                     return Wire{Next(5000), BlockIn(RequestBlock("ER", 1, 0, 0, 0, 0xFE), 30000)};
                 }},
        // No data: only the trailer, announced at offset / 512, with sum 0.
        TestCase{"empty_request", kFip,
                 json::array({{{"tag", "AB"}, {"offset", 0x30000}, {"size", 0}}}), json::array(),
                 ServedLines("AB", 0, 196608, 1), 0,
                 [](const Bytes& image) {
                     // With size 0 the block loop in ServedRequest does not run, which leaves the
                     // sum at 0 and the trailer announced as (384, 511), from 196608 / 512.
                     return ServedRequest(image, TestServed("AB", 1, 0x30000, 0));
                 }},
        TestCase{"no_image_path",
                 {},
                 json::array(),
                 json::array(),
                 "[LUSB]ERR(L890):need fip image path\n",
                 -891,
                 [](const Bytes&) { return Wire{}; }},
        TestCase{"image_not_opened",
                 {"missing.bin"},
                 json::array(),
                 json::array(),
                 "[LUSB]ERR(L895):Fail in open file(missing.bin)\n",
                 -896,
                 [](const Bytes&) { return Wire{}; }},
        TestCase{"short_block", kFip, json::array({{{"raw", Hex(Bytes(100, 0x11))}}}),
                 json::array(), "[LUSB]get cbw failed, want 512, ret 100\n", -918,
                 [](const Bytes&) {
                     return Wire{Next(5000), Bulk(true, 30000, 100, Bytes(100, 0x11))};
                 }},
        TestCase{"status_word_not_taken", kFip, json::array({{{"size", 16}}}),
                 json::array({{{"kind", "bulk_error"}, {"endpoint", 2}}}),
                 FieldLines("BL2R", 16, 0, 1) + "[LUSB]ERR(L836):Fail in [Send] csw, ret=-32\n"
                                                "[LUSB]ERR(L932):FAil in send csw, ret -837\n",
                 -933,
                 [](const Bytes&) {
                     // The last step keeps the 16 bytes offered although its result is -32. The
                     // output shows the inner code -837; the exit code is the outer -933.
                     return Wire{Next(5000), BlockIn(RequestBlock("BL2R", 1, 16, 0), 30000),
                                 Bulk(false, 30000, -32, StatusWord("OKAY"))};
                 }},
        TestCase{"past_the_end", kFip, json::array({{{"offset", 190000}, {"size", 65536}}}),
                 json::array(),
                 FieldLines("BL2R", 65536, 190000, 1) +
                     "[LUSB]ERR(L953):Fail in read file at offset 0x2e630\n",
                 -954,
                 [](const Bytes&) {
                     // The image has 200000 bytes and the request would end at 190000 + 65536 =
                     // 255536.
                     Wire wire = TestOpening("BL2R", 1, 65536, 190000);
                     // The block is announced before the file is read, so a failed read leaves an
                     // announcement, 65536 - 1, with no data behind it.
                     wire.push_back(Announce(0, 0xFFFF));
                     return wire;
                 }},
        TestCase{"size_4GiB_minus_1", kFip, json::array({{{"offset", 8}, {"size", 0xFFFFFFFF}}}),
                 json::array(),
                 FieldLines("BL2R", 0xFFFFFFFF, 8, 1) +
                     "[LUSB]ERR(L953):Fail in read file at offset 0x8\n",
                 -954,
                 [](const Bytes&) {
                     // The first block is still announced with the 64 KiB cap, as 0xFFFF. Bytes 8
                     // to 65543 lie inside the image, yet the row expects the read to fail with
                     // nothing sent.
                     Wire wire = TestOpening("BL2R", 1, 0xFFFFFFFF, 8);
                     wire.push_back(Announce(0, 0xFFFF));
                     return wire;
                 }},
        TestCase{"data_block_answered_fail", kFip, json::array({{{"size", 16}}}),
                 json::array({{{"kind", "wrong_ack"}, {"request", 0x60}}}),
                 FieldLines("BL2R", 16, 0, 1) + kFailWord +
                     "[LUSB]ERR(L967):Fail get csw transfer, ret -843\n",
                 -968,
                 [](const Bytes& image) {
                     Wire wire = TestOpening("BL2R", 1, 16, 0);
                     // A FAIL to a data block stops the run before the trailer, unlike a FAIL to
                     // the trailer itself, after which the run still exits with 0.
                     Append(wire, {Announce(0, 15), DataOut(Piece(image, 0, 16)), Bl2Says("FAIL")});
                     return wire;
                 }},
        TestCase{
            "data_block_taken_short", kFip, json::array({{{"size", 4096}}}),
            json::array(
                {{{"kind", "bulk_short"}, {"endpoint", 2}, {"occurrence", 2}, {"length", 100}}}),
            FieldLines("BL2R", 4096, 0, 1) +
                "[LUSB]ERR(L959):Fail in down data, want 4096, but 100\n",
            -960,
            [](const Bytes& image) {
                Wire wire = TestOpening("BL2R", 1, 4096, 0);
                // The fault names the second transfer to endpoint 2, since the OKAY to the request
                // is the first. The result is 100, but the step holds all 4096 bytes offered.
                Append(wire, {Announce(0, 4095), Bulk(false, 30000, 100, Piece(image, 0, 4096))});
                return wire;
            }},
        TestCase{
            "trailer_taken_short", kFip, json::array({{{"size", 16}}}),
            json::array(
                {{{"kind", "bulk_short"}, {"endpoint", 2}, {"occurrence", 3}, {"length", 100}}}),
            FieldLines("BL2R", 16, 0, 1) + "[LUSB]ERR(L990):Fail in csw, ret =100\n", -991,
            [](const Bytes& image) {
                Wire wire = TestOpening("BL2R", 1, 16, 0);
                // On endpoint 2 the trailer is the third transfer, after the OKAY and the data.
                // Its sum covers the four words of the 16-byte block.
                Append(wire, {Announce(0, 15), DataOut(Piece(image, 0, 16)), Bl2Says("OKAY"),
                              Announce(0, 511),
                              Bulk(false, 30000, 100, Trailer(1, WordSum(Piece(image, 0, 16))))});
                return wire;
            }}),
    [](const ::testing::TestParamInfo<TestCase>& info) { return std::string(info.param.name); });

// The caller's time-out (here 100 ms) on both control requests; the bulk
// transfers keep their 30 s.
struct ProbeCase {
    // There is no exit code here: the probe exits with 0 once the download has returned and prints
    // the whole result, so -907 shows in the output without being cut to a byte.
    const char* name;
    json faults;
    std::string out;
    std::function<Wire(const Bytes& image)> wire;
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class TestDownloadTimeout : public Bl2DeviceTest,
                            public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(TestDownloadTimeout, IsTheCallers) {
    const ProbeCase& c = GetParam();
    // The offset 0x200 keeps two numbers apart: data blocks are announced by their position within
    // the request, so the first has 0, while the trailer is announced by offset / 512, here 1.
    StartBl2(json::array({{{"offset", 0x200}, {"size", 4096}}}), c.faults);
    const auto result = Run({BL2_PROBE, "100", "fip.bin"});
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(Steps(), c.wire(image_));
}

INSTANTIATE_TEST_SUITE_P(
    Table, TestDownloadTimeout,
    ::testing::Values(
        ProbeCase{"served", json::array(), ServedLines("BL2R", 4096, 512, 1) + "ret=0\n",
                  [](const Bytes& image) {
                      return ServedRequest(image, TestServed("BL2R", 1, 0x200, 4096, 100));
                  }},
        ProbeCase{"start_never_answered",
                  json::array({{{"kind", "control_stall"}, {"request", 0x50}}}),
                  "[LUSB]Fail in start cmd, ret=-110\nret=-907\n",
                  [](const Bytes&) { return Wire{Next(100, -110)}; }},
        ProbeCase{
            "announcement_never_answered",
            json::array({{{"kind", "control_stall"}, {"request", 0x60}}}),
            FieldLines("BL2R", 4096, 512, 1) + "[LUSB]ERR(L947):Fail in cmd4, ret -110\nret=-948\n",
            [](const Bytes&) {
                return Wire{Next(100), BlockIn(RequestBlock("BL2R", 1, 4096, 0x200), 30000),
                            HostSays("OKAY"), Announce(0, 4095, 100, -110)};
            }},
        ProbeCase{
            "trailer_announcement_never_answered",
            json::array({{{"kind", "control_stall"}, {"request", 0x60}, {"occurrence", 2}}}),
            FieldLines("BL2R", 4096, 512, 1) + "[LUSB]ERR(L980):Fail in cmd4, ret -110\nret=-981\n",
            [](const Bytes& image) {
                // The second 0x60 is the one that stalls, so the data block and BL2's OKAY come
                // first, and the wire ends at the trailer's announcement.
                return Wire{Next(100),
                            BlockIn(RequestBlock("BL2R", 1, 4096, 0x200), 30000),
                            HostSays("OKAY"),
                            Announce(0, 4095, 100),
                            DataOut(Piece(image, 0x200, 4096)),
                            Bl2Says("OKAY"),
                            Announce(1, 511, 100, -110)};
            }}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bl2_test
