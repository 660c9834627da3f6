// The virtual chip seen through a plain libusb-0.1 client: enumeration,
// control and bulk transfers, reset, and the transcript of what was sent.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cli/daemon_client.h"
#include "daemon/state_paths.h"
#include "test_bytes.h"
#include "vchip_harness.h"
#include "build_tree.h"

namespace {

using nlohmann::json;

std::string Client() { return VCHIP_TEST_CLIENT; }

// The bytes the client's bulk-out operation sends: i * 7 + 1.
std::string PatternHex(size_t offset, size_t length) {
    return test_bytes::Hex(test_bytes::Stepped(length, 7, 1, offset));
}

using test_bytes::LargeCommand;

class VchipBusTest : public vchip_test::VchipFixture {};

// Buses and devices come in ascending number order, whatever order the file
// system lists the folders in.
TEST_F(VchipBusTest, ListsChipsOnTwoBuses) {
    // The profiles come in the order 1, 1000, 2, so the expected list cannot be their order
    // repeated. The third profile leaves out the device number and gets 2.
    StartChips({{{"bus", 1}, {"devnum", 5}}, {{"bus", 1000}, {"devnum", 7}}, {{"bus", 2}, {"product", "0xc004"}}});
    const auto result = Run({Client(), "list"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              "bus 1 devnum 5 id 5a3c:c003 configs 1 endpoints 81/512 02/512\n"
              "bus 2 devnum 2 id 5a3c:c004 configs 1 endpoints 81/512 02/512\n"
              "bus 1000 devnum 7 id 5a3c:c003 configs 1 endpoints 81/512 02/512\n");
}

TEST_F(VchipBusTest, TranscriptHoldsExactlyWhatTheClientSent) {
    StartChips({{{"bus", 1}}, {{"bus", 1000}, {"devnum", 7}}});
    // The run addresses the second profile, so its records must carry chip 1. An address is split
    // over wValue (high half) and wIndex (low half): three bytes go to 0x12345678, and the read of
    // five from 0x12345677 must give 00 a1b2c3 00, which shows that the neighbours on both sides
    // stayed untouched. Request 0x11 announces the bulk-out data for 0x20000, and 0x12 asks for
    // the first 1000 bytes from the same place, so each must come right before its bulk operation.
    const auto result =
        Run({Client(), "1000", "7", "ctrl-in:0x20:0:0:4", "ctrl-out:0x01:0x1234:0x5678:a1b2c3",
             "ctrl-in:0x02:0x1234:0x5677:5", "ctrl-out:0x11:4096:25:" + LargeCommand(0x20000, 100000),
             "bulk-out:100000:7000", "ctrl-out:0x12:512:2:" + LargeCommand(0x20000, 1000), "bulk-in:4096", "reset"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              "claim 0\n"
              "ctrl-in 4 02030000\n"
              "ctrl-out 3\n"
              "ctrl-in 5 00a1b2c300\n"
              "ctrl-out 16\n"
              "bulk-out 100000\n"
              "ctrl-out 16\n"
              "bulk-in 1000 " + PatternHex(0, 1000) + "\n"
              "reset 0\n"
              "release -19\n");

    const std::vector<json> transcript = Transcript();
    // One entry per call in the order of the operations above. 0xC0 and 0x40 are vendor requests
    // to the device, in and out. Operations that name no timeout are sent with 5000; only the
    // bulk-out operation gives its own, 7000.
    std::vector<json> expected = {
        {{"chip", 1}, {"op", "open"}},
        {{"chip", 1}, {"op", "claim"}, {"interface", 0}, {"result", 0}},
        {{"chip", 1}, {"op", "control"}, {"bmRequestType", 0xC0}, {"bRequest", 0x20}, {"wValue", 0}, {"wIndex", 0},
         {"wLength", 4}, {"timeout", 5000}, {"data", "02030000"}, {"result", 4}},
        {{"chip", 1}, {"op", "control"}, {"bmRequestType", 0x40}, {"bRequest", 0x01}, {"wValue", 0x1234},
         {"wIndex", 0x5678}, {"wLength", 3}, {"timeout", 5000}, {"data", "a1b2c3"}, {"result", 3}},
        {{"chip", 1}, {"op", "control"}, {"bmRequestType", 0xC0}, {"bRequest", 0x02}, {"wValue", 0x1234},
         {"wIndex", 0x5677}, {"wLength", 5}, {"timeout", 5000}, {"data", "00a1b2c300"}, {"result", 5}},
        {{"chip", 1}, {"op", "control"}, {"bmRequestType", 0x40}, {"bRequest", 0x11}, {"wValue", 4096},
         {"wIndex", 25}, {"wLength", 16}, {"timeout", 5000}, {"data", LargeCommand(0x20000, 100000)}, {"result", 16}},
    };
    // libusb-0.1 cuts the 100000-byte write into URBs of at most 16384 bytes.
    for (size_t offset = 0; offset < 100000; offset += 16384) {
        // Six full pieces make 98304 bytes, so the seventh holds the remaining 1696.
        const size_t length = std::min<size_t>(16384, 100000 - offset);
        expected.push_back({{"chip", 1}, {"op", "bulk"}, {"endpoint", 2}, {"length", length},
                            {"data", PatternHex(offset, length)}, {"result", length}, {"timeout", 7000}});
    }
    expected.push_back({{"chip", 1}, {"op", "control"}, {"bmRequestType", 0x40}, {"bRequest", 0x12},
                        {"wValue", 512}, {"wIndex", 2}, {"wLength", 16}, {"timeout", 5000},
                        {"data", LargeCommand(0x20000, 1000)}, {"result", 16}});
    // Endpoint 129 is 0x81, the IN endpoint. The length is what the client asked for and the
    // result what came; 4096 bytes fit one URB, so there is one entry.
    expected.push_back({{"chip", 1}, {"op", "bulk"}, {"endpoint", 129}, {"length", 4096},
                        {"data", PatternHex(0, 1000)}, {"result", 1000}, {"timeout", 5000}});
    expected.push_back({{"chip", 1}, {"op", "reset"}, {"result", 0}});
    // After the reset the chip answers under a new device number: the old
    // handle's release fails as on usbfs.
    expected.push_back({{"chip", 1}, {"op", "release"}, {"interface", 0}, {"result", -19}});
    expected.push_back({{"chip", 1}, {"op", "close"}});
    // This must stop the test on a mismatch, because the loop below indexes the transcript by the
    // size of the expected list.
    ASSERT_EQ(transcript.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(transcript[i], expected[i]) << "entry " << i;

    // The reset moved chip 1 from device number 7 to 8. Chip 0 must have counted no request, since
    // the whole conversation went to its neighbour.
    const json status = ChipStatus(1);
    EXPECT_EQ(status["devnum"], 8);
    EXPECT_EQ(status["stage"], "rom");
    EXPECT_EQ(ChipStatus(0)["requests"], 0);
}

// Bulk IN data leave in 512-byte packets; a transfer ends on a short packet,
// at the end of the reply, or when the buffer is full.
TEST_F(VchipBusTest, BulkReadsEndOnShortPacketOrFullBuffer) {
    struct Case {
        uint32_t reply;                 // bytes the chip sends
        std::vector<uint32_t> reads;    // usb_bulk_read sizes
        // One value per read, in the same order; a negative one is an errno, such as -75 for
        // EOVERFLOW.
        std::vector<int> results;
    };
    const std::vector<Case> cases = {
        {1000, {4096}, {1000}},                // short packet of 488 ends it
        {1024, {4096}, {1024}},                // whole packets, then the reply ends
        {600, {512, 512}, {512, 88}},          // full buffer first
        {70000, {65536, 65536}, {65536, 4464}},  // four full URBs of 16384, then the rest
        {100, {64}, {-75}},                    // packet larger than the buffer: babble
    };
    // One chip serves all the cases, so a case must leave no unread reply behind that the next one
    // could receive.
    StartChip();
    for (const Case& test : cases) {
        // Each case asks for its reply from address 0 and then reads it in the given steps, all
        // within one client run.
        std::vector<std::string> argv = {Client(), "1", "2", "ctrl-out:0x01:0:0:0102",
                                         "ctrl-out:0x12:512:2:" + LargeCommand(0, test.reply)};
        for (uint32_t read : test.reads) argv.push_back("bulk-in:" + std::to_string(read));
        const auto result = Run(argv);
        // The client reports a failed transfer in its output and still exits with 0, so this holds
        // for the babble case too.
        ASSERT_EQ(result.status, 0) << result.err;
        std::vector<int> results;
        for (const json& entry : Transcript()) {
            if (entry["op"] != "bulk") continue;
            // The data are hex text, two characters per byte received. A failed transfer must
            // record none, hence the floor of 0.
            EXPECT_EQ(entry["data"].get<std::string>().size(), 2 * std::max(0, entry["result"].get<int>()));
        }
        size_t at = 0;
        // Skips the eight characters of the marker and parses the number after it; stoi stops at
        // the blank that follows. Moving the position on first keeps the search from finding the
        // same place again.
        while ((at = result.out.find("bulk-in ", at)) != std::string::npos) {
            at += 8;
            results.push_back(std::stoi(result.out.substr(at)));
        }
        EXPECT_EQ(results, test.results) << "reply of " << test.reply;
        // Without this the next case would check the entries of this one again.
        ClearTranscript();
    }
}

TEST_F(VchipBusTest, UnansweredBulkReadTimesOutInVirtualTime) {
    StartChip();
    // The time operation prints milliseconds and sleep takes microseconds: 1200000000 is 1200
    // seconds, a difference of 1200000 between the last two times.
    const auto result = Run({Client(), "1", "2", "time", "bulk-in:512:30000", "time", "sleep:1200000000", "time"});
    ASSERT_EQ(result.status, 0) << result.err;
    long long times[3] = {};
    int results = 0;
    // All four numbers must be read before the checks below may use them.
    ASSERT_EQ(std::sscanf(result.out.c_str(), "claim 0\ntime %lld\nbulk-in %d \ntime %lld\nsleep\ntime %lld", &times[0],
                          &results, &times[1], &times[2]),
              4)
        << result.out;
    EXPECT_EQ(results, -110);
    // The clock may run up to a second past the timeout, but never short of it. The result -110 is
    // ETIMEDOUT.
    EXPECT_GE(times[1] - times[0], 30000);
    EXPECT_LT(times[1] - times[0], 31000);
    EXPECT_GE(times[2] - times[1], 1200000);  // 20 minutes of usleep
    EXPECT_LT(times[2] - times[1], 1201000);
    // The client also claims and releases the interface, yet one entry is expected: this list
    // holds the transfers and not the whole transcript.
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["result"], -110);
    EXPECT_EQ(requests[0]["timeout"], 30000);
}

// Asking for the time without a place to put it is harmless.
TEST_F(VchipBusTest, TimeOfDayWithoutABuffer) {
    StartChip();
    const auto result = Run({Client(), "1", "2", "time-null"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "claim 0\ntime-null 0\nrelease 0\n");
}

TEST_F(VchipBusTest, StateLastsAcrossRuns) {
    StartChip();
    for (int run = 0; run < 10; ++run) {
        // Two hex digits and the terminator. Run 0 reads 00 and writes 40, run 1 reads 40 and
        // writes 41, and run 9 reads 48. Each client is a new process, so the byte can only come
        // from the daemon.
        char previous[3];
        char next[3];
        std::snprintf(previous, sizeof(previous), "%02x", run == 0 ? 0 : 0x40 + run - 1);
        std::snprintf(next, sizeof(next), "%02x", 0x40 + run);
        const auto result = Run({Client(), "1", "2", "ctrl-in:0x02:0x8000:0x10:1",
                                 std::string("ctrl-out:0x01:0x8000:0x10:") + next});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, std::string("claim 0\nctrl-in 1 ") + previous + "\nctrl-out 1\nrelease 0\n") << "run " << run;
    }
}

}  // namespace

namespace {

// A reload puts fresh chips on the bus of a running daemon: memory, partition
// contents, device numbers and handles of the old chips are gone.
TEST_F(VchipBusTest, ReloadStartsTheChipsAfresh) {
    StartChip({{"stage", "tpl"}, {"partitions", {{"boot", 4096}}}});
    // The reset moves the device number from 2 to 3, so that a 2 after the reload shows a fresh
    // chip.
    const auto before = Run({Client(), "1", "2", "ctrl-out:0x01:0:0x100:a1b2c3d4", "reset"});
    ASSERT_EQ(before.status, 0) << before.err;
    EXPECT_EQ(ChipStatus(0)["devnum"], 3);
    const std::string partition = ChipStatus(0)["partitions"]["boot"]["file"];
    {
        // Opening for both reading and writing keeps the file's length; writing alone would
        // truncate it to the three bytes.
        std::ofstream file(partition, std::ios::binary | std::ios::in | std::ios::out);
        file << "old";
    }

    // The first profile repeats the partition but names no stage, so the chip must fall back to
    // rom and not keep tpl.
    const json profiles = json::array({json{{"partitions", {{"boot", 4096}}}}, json{{"bus", 2}}});
    const auto answer = vchip::AskDaemon(vchip::StatePaths{StateDir()}.Socket(),
                                         vchip::wire::MessageType::Reload, profiles.dump());
    // Without an answer the result and payload below would mean nothing.
    ASSERT_TRUE(answer.reached);
    EXPECT_EQ(answer.result, 0) << answer.payload;

    const auto listed = Run({Client(), "list"});
    EXPECT_EQ(listed.out,
              "bus 1 devnum 2 id 5a3c:c003 configs 1 endpoints 81/512 02/512\n"
              "bus 2 devnum 2 id 5a3c:c003 configs 1 endpoints 81/512 02/512\n");
    const auto after = Run({Client(), "1", "2", "ctrl-in:0x02:0:0x100:4"});
    EXPECT_EQ(after.out, "claim 0\nctrl-in 4 00000000\nrelease 0\n");
    EXPECT_EQ(ChipStatus(0)["stage"], "rom");
    // The path is asked for again, because the partition belongs to a new chip. All 4096 bytes
    // must be zero, with nothing left of the text written above.
    std::ifstream file(ChipStatus(0)["partitions"]["boot"]["file"].get<std::string>(), std::ios::binary);
    const std::string contents((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(contents, std::string(4096, '\0'));

    // A profile that cannot be used is refused with a message that names the field, also when it
    // arrives by reload.
    const auto refused = vchip::AskDaemon(vchip::StatePaths{StateDir()}.Socket(),
                                          vchip::wire::MessageType::Reload, R"([{"stage": "x"}])");
    EXPECT_NE(refused.result, 0);
    EXPECT_NE(refused.payload.find("stage"), std::string::npos) << refused.payload;
}

}  // namespace
