// The bootloader's conversations (TPL text and bulk commands, media writes
// and reads into partition files) and BL2's download conversation, driven by
// a plain libusb-0.1 client.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "model/block_checksum.h"
#include "test_bytes.h"
#include "vchip_harness.h"
#include "build_tree.h"

namespace {

using nlohmann::json;

std::string Client() { return VCHIP_TEST_CLIENT; }

using test_bytes::Hex;

// Lowest byte first: 100000 is 0x186A0 and gives A0 86 01 00.
std::vector<uint8_t> Le32(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

// Fills up with zero bytes; text longer than the size is cut to it.
std::vector<uint8_t> Padded(const std::string& text, size_t size) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.resize(size, 0);
    return bytes;
}

// A 64-byte reply record of the bootloader, as hex.
std::string Record(const std::string& text) { return Hex(Padded(text, 64)); }

// The bytes the client's bulk-out operation sends: i * 7 + 1.
std::vector<uint8_t> Pattern(size_t length) { return test_bytes::Stepped(length, 7, 1); }

// Builds the 32-byte block announced before each media bulk-out: four little-endian words, four
// fixed bytes, then zeros. The sequence number sits four bits up, so block 1 is stored as 10 00 00
// 00. A block that is sent again keeps its sequence number and raises the attempt.
std::string MediaCommand(uint32_t attempt, uint32_t length, uint32_t sequence, uint32_t checksum) {
    std::vector<uint8_t> block;
    for (uint32_t field : {attempt, length, sequence << 4, checksum}) {
        const auto bytes = Le32(field);
        block.insert(block.end(), bytes.begin(), bytes.end());
    }
    block.insert(block.end(), {0xEF, 0x00, 0x00, 0x01});
    block.resize(32, 0);
    return "ctrl-out:0x32:1:0xffff:" + Hex(block);
}

// Both helpers pad the text to 64 bytes and differ in how the answer is fetched: this one's is
// read with control request 0x31, the one below has its answer read from the bulk endpoint.
std::string TextCommand(const std::string& text) { return "ctrl-out:0x30:0:1:" + Hex(Padded(text, 64)); }
std::string BulkCommand(const std::string& text) { return "ctrl-out:0x34:0:2:" + Hex(Padded(text, 64)); }

// Adds line splitting to the shared fixture, so a test can compare a whole client run as one list.
class VchipBootloaderTest : public vchip_test::VchipFixture {
protected:
    std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> lines;
        size_t start = 0;
        // Text after the last newline is dropped; the client ends each line with one, so a
        // complete run loses nothing.
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }
};

// Sends 0x18000 bytes as blocks of 65536 and 32768, reads back 0x10040 of them, then checks the
// stored partition and the recorded status. With bulk_busy at 2, each bulk command answers
// "Continue" twice before "success", hence three reads after each one.
TEST_F(VchipBootloaderTest, DownloadIntoAPartitionAndUploadItBack) {
    StartChip({{"stage", "tpl"}, {"partitions", {{"boot", 0x20000}}}, {"bulk_busy", 2}});
    // The client starts its byte pattern again at index 0 for every bulk-out, so the second
    // block's checksum covers a fresh pattern and not a continuation of the first.
    const uint32_t first = vchip::BlockChecksum(Pattern(65536));
    const uint32_t second = vchip::BlockChecksum(Pattern(32768));
    // The second block is first announced with a checksum that is one too high and gets refused,
    // then sent again as attempt 1 with the same sequence number. The upload length 0x10040 is
    // 65536 + 64, so its second read is a short one.
    const auto result =
        Run({Client(), "1", "2", TextCommand("download store boot normal 0x18000"), "ctrl-in:0x31:0:0:64",
             MediaCommand(0, 65536, 0, first), "bulk-out:65536", "bulk-in:256",
             MediaCommand(0, 32768, 1, second + 1), "bulk-out:32768", "bulk-in:256",  // wrong checksum
             MediaCommand(1, 32768, 1, second), "bulk-out:32768", "bulk-in:256",      // sent again
             BulkCommand("download get_status"), "bulk-in:512", "bulk-in:512", "bulk-in:512",
             BulkCommand("upload store boot normal 0x10040"), "bulk-in:512", "bulk-in:512", "bulk-in:512",
             "ctrl-in:0x33:4096:17:16", "bulk-in:65536", "ctrl-in:0x33:4096:1:16", "bulk-in:64"});
    ASSERT_EQ(result.status, 0) << result.err;
    // What the partition must hold: the two patterns one after the other, with the refused copy
    // leaving no trace.
    std::vector<uint8_t> partition = Pattern(65536);
    const std::vector<uint8_t> tail = Pattern(32768);
    partition.insert(partition.end(), tail.begin(), tail.end());
    const std::vector<std::string> expected = {
        "claim 0",
        "ctrl-out 64",
        "ctrl-in 64 " + Record("success"),
        "ctrl-out 32", "bulk-out 65536", "bulk-in 64 " + Record("OK!!"),
        "ctrl-out 32", "bulk-out 32768", "bulk-in 64 " + Record("ERR!checksum"),
        "ctrl-out 32", "bulk-out 32768", "bulk-in 64 " + Record("OK!!"),
        "ctrl-out 64", "bulk-in 64 " + Record("Continue:34 working"), "bulk-in 64 " + Record("Continue:34 working"),
        "bulk-in 64 " + Record("success"),
        "ctrl-out 64", "bulk-in 64 " + Record("Continue:34 working"), "bulk-in 64 " + Record("Continue:34 working"),
        "bulk-in 64 " + Record("success"),
        "ctrl-in 16 " + Hex(std::vector<uint8_t>(16, 0)),
        "bulk-in 65536 " + Hex(std::vector<uint8_t>(partition.begin(), partition.begin() + 65536)),
        "ctrl-in 16 " + Hex(std::vector<uint8_t>(16, 0)),
        "bulk-in 64 " + Hex(std::vector<uint8_t>(partition.begin() + 65536, partition.begin() + 65600)),
        "release 0",
    };
    EXPECT_EQ(Lines(result.out), expected);

    // The dump command reads the partition from the state directory, which shows that the download
    // was stored and not merely echoed by the upload.
    const std::string dump = Dir() + "/boot.img";
    ASSERT_EQ(Run({vchip_test::VchipBinary(), "dump", "--dir", StateDir(), "boot", dump}).status, 0);
    std::ifstream file(dump, std::ios::binary);
    std::vector<uint8_t> stored((std::istreambuf_iterator<char>(file)), {});
    // The download covers 0x18000 of the partition's 0x20000 bytes; the remaining 0x8000 must
    // still be zero.
    partition.resize(0x20000, 0);
    EXPECT_EQ(stored, partition);
    const json status = ChipStatus(0);
    // The refused block does not count: including it, the total would be 0x20000.
    EXPECT_EQ(status["download_received"], 0x18000);
    // Commands from both requests share one list in order of arrival, without their zero padding.
    EXPECT_EQ(status["tpl_commands"], json::array({"download store boot normal 0x18000", "download get_status",
                                                   "upload store boot normal 0x10040"}));
}

// Runs each row against its own chip, so a fault or a half-finished download in one row cannot
// affect another.
TEST_F(VchipBootloaderTest, StatusAndRepliesOfTextCommands) {
    // The profile holds only what the row needs; the stage is filled in below. The name is printed
    // when the row fails.
    struct Case {
        const char* name;
        json profile;
        std::vector<std::string> operations;
        std::vector<std::string> expected;  // between claim and release
    };
    // The 16-byte partition marks the limit: 0x11 is one byte too many, while 0x10 is accepted and
    // then reported as 0 of 16 received. The scripted reply matches by prefix, so "printenv x"
    // gets it too, and its busy count delays only the bulk answer. An answer can be read once; the
    // next read runs into its 100 ms timeout and returns -110.
    const std::vector<Case> cases = {
        {"download into a partition that does not exist", json::object(),
         {TextCommand("download store nope normal 0x10"), "ctrl-in:0x31:0:0:64"},
         {"ctrl-out 64", "ctrl-in 64 " + Record("failed: no partition nope")}},
        {"download larger than the partition", {{"partitions", {{"env", 16}}}},
         {TextCommand("download store env normal 0x11"), "ctrl-in:0x31:0:0:64"},
         {"ctrl-out 64", "ctrl-in 64 " + Record("failed: image larger than partition env")}},
        {"status without a finished download", {{"partitions", {{"env", 16}}}},
         {TextCommand("download store env normal 0x10"), BulkCommand("download get_status"), "bulk-in:512"},
         {"ctrl-out 64", "ctrl-out 64", "bulk-in 64 " + Record("failed: received 0 of 16")}},
        {"scripted reply", {{"tpl_replies", json::array({{{"prefix", "printenv"}, {"reply", "success bootdelay=1"}, {"busy", 1}}})}},
         {BulkCommand("printenv"), "bulk-in:512", "bulk-in:512", TextCommand("printenv x"), "ctrl-in:0x31:0:0:64"},
         {"ctrl-out 64", "bulk-in 64 " + Record("Continue:34 working"), "bulk-in 64 " + Record("success bootdelay=1"),
          "ctrl-out 64", "ctrl-in 64 " + Record("success bootdelay=1")}},
        {"busy for ever", {{"faults", json::array({{{"kind", "busy_forever"}, {"request", 0x34}}})}},
         {BulkCommand("disk_initial 0"), "bulk-in:512", "bulk-in:512", "bulk-in:512"},
         {"ctrl-out 64", "bulk-in 64 " + Record("Continue:34 working"), "bulk-in 64 " + Record("Continue:34 working"),
          "bulk-in 64 " + Record("Continue:34 working")}},
        {"answer read once, then nothing", json::object(), {BulkCommand("anything"), "bulk-in:512", "bulk-in:512:100"},
         {"ctrl-out 64", "bulk-in 64 " + Record("success"), "bulk-in -110 "}},
        {"media acknowledgement replaced", {{"media_busy", 1}, {"faults", json::array({{{"kind", "wrong_ack"}, {"text", "NO!!"}}})}},
         {MediaCommand(0, 4, 0, 0), "bulk-out-hex:00000000", "bulk-in:256", "bulk-in:256"},
         {"ctrl-out 32", "bulk-out 4", "bulk-in 64 " + Record("Continue:32 writing"), "bulk-in 64 " + Record("NO!!")}},
        {"block checksum taken as wrong", {{"faults", json::array({{{"kind", "bad_checksum"}}})}},
         {MediaCommand(0, 4, 0, 0), "bulk-out-hex:00000000", "bulk-in:256"},
         {"ctrl-out 32", "bulk-out 4", "bulk-in 64 " + Record("ERR!checksum")}},
        {"text commands belong to the TPL", {{"stage", "rom"}},
         {TextCommand("printenv"), BulkCommand("printenv"), "ctrl-in:0x31:0:0:64"},
         {"ctrl-out -32", "ctrl-out -32", "ctrl-in -32 "}},
    };
    std::vector<json> profiles;
    for (const Case& test : cases) {
        json profile = test.profile;
        // Only rows without a stage become TPL chips; the last row needs its "rom" to show that
        // the text requests are refused there.
        if (!profile.contains("stage")) profile["stage"] = "tpl";
        profiles.push_back(profile);
    }
    // All chips start in one call, in table order. The loop below relies on row i having device
    // number 2 + i, so profiles must keep the order of the cases.
    StartChips(profiles);
    for (size_t i = 0; i < cases.size(); ++i) {
        std::vector<std::string> argv = {Client(), "1", std::to_string(2 + i)};
        argv.insert(argv.end(), cases[i].operations.begin(), cases[i].operations.end());
        std::vector<std::string> expected = {"claim 0"};
        expected.insert(expected.end(), cases[i].expected.begin(), cases[i].expected.end());
        expected.push_back("release 0");
        // The exit status is not compared, since the client returns 0 even for refused requests;
        // the -32 results appear in the lines. A failing row does not stop the rows after it.
        EXPECT_EQ(Lines(Run(argv).out), expected) << cases[i].name;
    }
}

// Command texts are the host's bytes, not necessarily UTF-8; the status
// still comes out as JSON.
TEST_F(VchipBootloaderTest, StatusSurvivesCommandTextThatIsNotUtf8) {
    // The bytes FF and FE cannot occur in UTF-8, while 41 between them is a plain "A".
    StartChip({{"stage", "tpl"}});
    EXPECT_EQ(Run({Client(), "1", "2", "ctrl-out:0x30:0:1:ff41fe"}).status, 0);
    // Each invalid byte becomes the replacement character U+FFFD, encoded as EF BF BD. The literal
    // is split around "A" because a hex escape takes every hex digit that follows, so \xBDA would
    // be read as one escape.
    EXPECT_EQ(ChipStatus(0)["tpl_commands"], json::array({"\xEF\xBF\xBD" "A" "\xEF\xBF\xBD"}));
}

// BL2 asks for 100000 bytes at 0x4000 (two blocks and the trailer), then
// for something the host does not support, then ends and hands over to the TPL.
TEST_F(VchipBootloaderTest, Bl2DownloadAndHandOver) {
    StartChip({{"stage", "bl2"},
               {"devnum", 4},
               {"bl2_requests", json::array({{{"tag", "FIP1"}, {"offset", 0x4000}, {"size", 100000}},
                                             {{"flags", 0x80}},
                                             {{"type", 1}}})}});
    // Holds only the first block despite its name; the second has the remaining 100000 - 65536 =
    // 34464 bytes.
    std::vector<uint8_t> all = Pattern(65536);
    const std::vector<uint8_t> second = Pattern(34464);
    // The trailer carries the sum of the two block checksums, kept to 32 bits.
    const uint32_t sum = vchip::BlockChecksum(all) + vchip::BlockChecksum(second);
    // Four letters, then the words 1, sum and 0, then zeros up to 512 bytes. The chip reports the
    // sum it finds here as trailer_sum.
    std::vector<uint8_t> trailer = {'Z', 'R', 'V', 'S'};
    for (uint32_t field : {1u, sum, 0u}) {
        const auto bytes = Le32(field);
        trailer.insert(trailer.end(), bytes.begin(), bytes.end());
    }
    trailer.resize(512, 0);
    const std::string okay = "bulk-out-hex:" + Hex(Padded("OKAY", 16));
    const std::string fail = "bulk-out-hex:" + Hex(Padded("FAIL", 16));
    // The last number of each 0x60 request is the length of the following bulk-out minus one:
    // 0xffff for 65536, 34463 for 34464 and 511 for the trailer. The trailing colon means no data
    // stage, so these requests print "ctrl-out 0". Each 0x50 request fetches one 512-byte message,
    // which the host answers with OKAY or, for the unsupported one, FAIL.
    const auto result = Run({Client(), "1", "4", "ctrl-out:0x50:512:0:", "bulk-in:512", okay,
                             "ctrl-out:0x60:0:0xffff:", "bulk-out:65536", "bulk-in:16",
                             "ctrl-out:0x60:128:34463:", "bulk-out:34464", "bulk-in:16",
                             "ctrl-out:0x60:32:511:", "bulk-out-hex:" + Hex(trailer), "bulk-in:16",
                             "ctrl-out:0x50:512:0:", "bulk-in:512", fail,
                             "ctrl-out:0x50:512:0:", "bulk-in:512", okay, "ctrl-in:0x20:0:0:4"});
    // The first request as the chip sends it: tag, sequence number 1, size 0x186A0 and offset
    // 0x4000, each number as four little-endian bytes.
    std::vector<uint8_t> request = {'F', 'I', 'P', '1', 1, 0, 0, 0, 0xA0, 0x86, 0x01, 0, 0x00, 0x40, 0, 0};
    request.resize(512, 0);
    std::vector<uint8_t> unsupported(512, 0);
    // The profile gives this request no tag, so it arrives as BL2R with sequence number 2. The
    // escapes are single bytes, and copying exactly 8 leaves out the literal's terminator.
    std::memcpy(unsupported.data(), "BL2R\2\0\0\0", 8);
    // The flags are at byte 16 and the type, used by the closing request, is at byte 17.
    unsupported[16] = 0x80;
    std::vector<uint8_t> end(512, 0);
    std::memcpy(end.data(), "BL2R\3\0\0\0", 8);
    end[17] = 1;
    const std::string okay_word = "bulk-in 16 " + Hex(Padded("OKAY", 16));
    // Once the closing request is acknowledged the chip leaves the bus, so the old handle gets -19
    // (no such device) for the control read and for the release. The client prints both and still
    // ends normally.
    EXPECT_EQ(Lines(result.out),
              (std::vector<std::string>{"claim 0", "ctrl-out 0", "bulk-in 512 " + Hex(request), "bulk-out 16",
                                        "ctrl-out 0", "bulk-out 65536", okay_word, "ctrl-out 0", "bulk-out 34464",
                                        okay_word, "ctrl-out 0", "bulk-out 512", okay_word, "ctrl-out 0",
                                        "bulk-in 512 " + Hex(unsupported), "bulk-out 16", "ctrl-out 0",
                                        "bulk-in 512 " + Hex(end), "bulk-out 16", "ctrl-in -19 ", "release -19"}));
    const json status = ChipStatus(0);
    EXPECT_EQ(status["stage"], "tpl");
    // The TPL appears as a new device, one number above the 4 that the BL2 stage had.
    EXPECT_EQ(status["devnum"], 5);
    // Only the completed download is recorded; the request answered with FAIL and the closing one
    // add no entry. Both sums must equal the one computed here, which shows that the received
    // blocks and the trailer agree.
    EXPECT_EQ(status["conversations"]["bl2_downloads"],
              json::parse(R"([{"seq":1,"offset":16384,"size":100000,"sum":)" + std::to_string(sum) +
                          R"(,"trailer_sum":)" + std::to_string(sum) + R"(,"okay":true}])"));
}

}  // namespace
