// The boot-mode chip's conversations: stages, run, password, reset.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vchip_harness.h"
#include "build_tree.h"

namespace {

using nlohmann::json;

std::string Client() { return VCHIP_TEST_CLIENT; }

class VchipChipTest : public vchip_test::VchipFixture {};

TEST_F(VchipChipTest, RunningTheBl2LoadAddressStartsBl2UnderANewDevnum) {
    // The first run request names 0x00010000, which is not the load address, so identify still
    // answers as the boot ROM. The second names 0xfffa0000: the chip comes back as device 10, and
    // the open handle gets -19 (ENODEV) for the next request and for the release.
    StartChip({{"bl2_load_address", "0xfffa0000"}, {"devnum", 9}});
    // Any other address is only recorded; the host sets bit 4 of byte 0.
    auto result = Run({Client(), "1", "9", "ctrl-out:0x05:0x0001:0x0000:10000100", "ctrl-in:0x20:0:0:4",
                       "ctrl-out:0x05:0xfffa:0x0000:1000faff", "ctrl-in:0x20:0:0:4"});
    EXPECT_EQ(result.out, "claim 0\nctrl-out 4\nctrl-in 4 02030000\nctrl-out 4\nctrl-in -19 \nrelease -19\n");
    EXPECT_EQ(Run({Client(), "list"}).out, "bus 1 devnum 10 id 5a3c:c003 configs 1 endpoints 81/512 02/512\n");
    result = Run({Client(), "1", "10", "ctrl-in:0x20:0:0:8"});
    EXPECT_EQ(result.out, "claim 0\nctrl-in 8 0203000800000000\nrelease 0\n");
    const json status = ChipStatus(0);
    EXPECT_EQ(status["stage"], "bl2");
    EXPECT_EQ(status["devnum"], 10);
    // 65536 is 0x00010000 and 4294574080 is 0xfffa0000, so bit 4 is not part of the recorded
    // address. Both entries say rom because the boot ROM received them; the second brought bl2 up
    // only afterwards.
    EXPECT_EQ(status["runs"], json::parse(R"([{"address":65536,"stage":"rom"},{"address":4294574080,"stage":"rom"}])"));
    // A reset brings the boot ROM back, again under a new number.
    EXPECT_EQ(Run({Client(), "1", "10", "reset"}).out, "claim 0\nreset 0\nrelease -19\n");
    EXPECT_EQ(Run({Client(), "1", "11", "ctrl-in:0x20:0:0:4"}).out, "claim 0\nctrl-in 4 02030000\nrelease 0\n");
}

TEST_F(VchipChipTest, PasswordCheck) {
    // Bytes are given as hex text, and an empty password means that the profile has none.
    struct Case {
        const char* name;
        std::string password;  // profile
        std::string sent;
        int sum;               // wValue sent
        bool passes;
    };
    // The first password adds up to 115 + 101 + 99 + 114 + 101 + 116 = 646. In the third case 647
    // is the right sum for the bytes sent, so only the comparison of the bytes can refuse it. In
    // the fourth, ff and 80 count as -1 and -128, and -129 in 16 bits is 0xFF7F.
    const std::vector<Case> cases = {
        {"right bytes and sum", "736563726574", "736563726574", 646, true},
        {"right bytes, wrong sum", "736563726574", "736563726574", 645, false},
        {"wrong bytes", "736563726574", "736563726575", 647, false},
        {"bytes from 0x80 count negative", "ff80", "ff80", 0xFF7F, true},
        {"no password set", "", "00", 0, false},
    };
    // Each case has its own chip, so a password that passed cannot carry over. They share one bus
    // and are numbered from 2 up, which gives case i the device 2 + i.
    std::vector<json> profiles;
    for (const Case& test : cases)
        profiles.push_back(test.password.empty() ? json::object() : json{{"password", test.password}});
    StartChips(profiles);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& test = cases[i];
        const std::string device = std::to_string(2 + i);
        const std::string needed = test.password.empty() ? "00" : "01";
        auto result = Run({Client(), "1", device, "ctrl-in:0x20:0:0:8",
                           "ctrl-out:0x35:" + std::to_string(test.sum) + ":0:" + test.sent, "ctrl-in:0x20:0:0:8"});
        const std::string bytes = std::to_string(test.sent.size() / 2);
        // Byte 4 of the identify answer tells whether a password is set and byte 5 whether it has
        // passed. Both are read before and after the attempt.
        EXPECT_EQ(result.out, "claim 0\nctrl-in 8 02030000" + needed + "000000\nctrl-out " + bytes +
                                  "\nctrl-in 8 02030000" + needed + (test.passes ? "01" : "00") + "0000\nrelease 0\n")
            << test.name;
        EXPECT_EQ(ChipStatus(static_cast<int>(i))["password_passed"], test.passes) << test.name;
    }
}

TEST_F(VchipChipTest, ProfileContentsAnswerIdentifyPagesAndMemory) {
    StartChip({{"stage", "tpl"},
               {"identify", {{"tpl", "01020304"}}},
               {"pages", {{"1", "0011"}, {"7", json::array({1, 2, 3})}}},
               {"memory", json::array({{{"address", "0xd9013c24"}, {"data", "0102030405060708090a0b0c"}}})}});
    // An identify text of four bytes answers a request for eight with four, and page 7 is cut to
    // the two bytes asked for. Page 2 is not in the profile and gives -32 (EPIPE), after which the
    // chip must still answer the memory read.
    const auto result = Run({Client(), "1", "2", "ctrl-in:0x20:0:0:8", "ctrl-in:0x40:0:1:64", "ctrl-in:0x40:0:7:2",
                             "ctrl-in:0x40:0:2:64", "ctrl-in:0x02:0xd901:0x3c24:12"});
    EXPECT_EQ(result.out,
              "claim 0\nctrl-in 4 01020304\nctrl-in 2 0011\nctrl-in 2 0102\nctrl-in -32 \n"
              "ctrl-in 12 0102030405060708090a0b0c\nrelease 0\n");
}

}  // namespace
