// The command line end to end: help, scan, the device word, device selection
// and its errors, and the rows of the routing table without a handler here.
#include <string>
#include <vector>

#include "cli_device_test.h"
#include "usage_text.h"

namespace cli_test {
namespace {

// The version bytes these ROM chips send to identify, printed as 2-3-5-0. The tests that use this
// constant do not check the version; where two chips must be told apart, Selects gives each its
// own reply.
const std::vector<uint8_t> kRomReply = {2, 3, 5, 0};
// Printed alone with status 0 by a plain scan that finds nothing. A command that needs a device
// prints it too, followed by kCannotFind, and then ends in status 244.
const std::string kNoDevice = "[update]No [Quellbox Device] device after scan\n";
const std::string kCannotFind = "[update]ERR(L1111):can not find device\n";
const std::string kListHeader = "\t-------ROzodo devices list -------\n";

// A device the scan must not count (another product of the same vendor).
json OtherProduct() { return json{{"bus", 1}, {"devnum", 3}, {"product", 0xC004}}; }

// ---- no device needed: nothing is scanned, nothing is sent -------------------

struct QuietCase {
    std::vector<std::string> args;
    std::string out;
};

void PrintTo(const QuietCase& c, std::ostream* os) { PrintWords(c.args, os); }

class QuietRun : public CliDeviceTest, public ::testing::WithParamInterface<QuietCase> {};

// A chip is attached although these words need none: on an empty bus a missing request would prove
// little. The whole transcript must be empty, so a word that starts to touch the bus fails here
// even if its printed text stays the same.
TEST_P(QuietRun, ExactOutputStatusZeroNoUsb) {
    StartChip(RomChip(kRomReply));
    const auto result = RunUpdate(GetParam().args);
    EXPECT_EQ(result.out, GetParam().out);
    EXPECT_EQ(result.status, 0);
    const auto transcript = Transcript();
    EXPECT_TRUE(transcript.empty()) << json(transcript).dump();
}

// Extra words after help are ignored and still give the usage text. For scan an unexpected word
// gives no output at all and status 0: "scan rozodo" lists devices, as ScanListsOneDevice shows,
// but "scan rozodo extra" prints nothing.
INSTANTIATE_TEST_SUITE_P(Table, QuietRun,
                         ::testing::Values(QuietCase{{}, kUsageText},
                                           QuietCase{{"help"}, kUsageText},
                                           QuietCase{{"help", "x"}, kUsageText},
                                           QuietCase{{"help", "identify", "dev1"}, kUsageText},
                                           QuietCase{{"scan", "extra", "words"}, ""},
                                           QuietCase{{"scan", "rozodo", "extra"}, ""},
                                           QuietCase{{"scan", "x"}, ""}));

// A result that never reached the caller is not a success: standard output on
// a full device makes a run that worked exit 1, and a failure keeps its status.
TEST_F(CliDeviceTest, LostOutputIsNotASuccess) {
    StartChip(RomChip(kRomReply));
    // With sh -c, the first word after the script becomes $0 and the rest $@, so $0 is the binary
    // and $@ its arguments. The exec replaces the shell, so the status seen is the program's own.
    // Writes to /dev/full fail with "no space left"; standard error is not redirected and can
    // still be checked.
    const std::string shell = "exec \"$0\" \"$@\" > /dev/full";
    const auto help = Run({"/bin/sh", "-c", shell, vchip_test::UpdateBinary(), "help"});
    EXPECT_EQ(help.status, 1);
    EXPECT_EQ(help.err, "update: error writing standard output\n");
    const auto identify = Run({"/bin/sh", "-c", shell, vchip_test::UpdateBinary(), "identify"});
    EXPECT_EQ(identify.status, 1);
    const auto failed = Run({"/bin/sh", "-c", shell, vchip_test::UpdateBinary(), "identify", "3"});
    // Length 3 is refused with -781, as IdentifyLengthBelowFourIsRefusedBeforeUsb shows. An exit
    // status has eight bits, so this arrives as 243, and the failed write must not turn it into 1.
    EXPECT_EQ(failed.status, ShellStatus(-781));
}

// ---- scan -------------------------------------------------------------------

TEST_F(CliDeviceTest, ScanWithoutDevice) {
    // The bus is not empty here: it holds one device with the wrong product id, so the scan has to
    // filter by product and not just count what is attached.
    StartChips({OtherProduct()});
    const auto result = RunUpdate({"scan"});
    EXPECT_EQ(result.out, kNoDevice);
    EXPECT_EQ(result.status, 0);
    ExpectNoRequests();
}

TEST_F(CliDeviceTest, ScanListsOneDevice) {
    StartChips({RomChip(kRomReply, 1, 5), OtherProduct()});
    const std::string want = kListHeader + "Quellbox[00]." + DeviceName(1, 5) + "\n";
    // The element type is spelled out because a loop over a braced list must deduce it, and nested
    // bare braces have no type. Both spellings must print the same list; the argument count in the
    // failure text tells which of the two runs failed.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"scan"}, std::vector<std::string>{"scan", "rozodo"}}) {
        const auto result = RunUpdate(args);
        EXPECT_EQ(result.out, want) << args.size();
        EXPECT_EQ(result.status, 0);
    }
    ExpectNoRequests();
}

TEST_F(CliDeviceTest, ScanListsTwoBusesInOrder) {
    StartChips({RomChip(kRomReply, 1, 5), RomChip(kRomReply, 1000, 17)});
    const auto result = RunUpdate({"scan"});
    // The names are written out here instead of built with DeviceName, which pins the format
    // itself: bus and device are padded to three digits, a bus of 1000 takes four, and the ids are
    // lower-case hexadecimal. The path- words of identify must match this text.
    EXPECT_EQ(result.out, kListHeader + "Quellbox[00].Bus 001 Device 005: ID 5a3c:c003\n" +
                              "Quellbox[01].Bus 1000 Device 017: ID 5a3c:c003\n");
    EXPECT_EQ(result.status, 0);
    ExpectNoRequests();
}

TEST_F(CliDeviceTest, ScanForMassStorageIsRefused) {
    StartChip(RomChip(kRomReply));
    const auto result = RunUpdate({"scan", "msdev"});
    // An attached Quellbox chip makes no difference: asking for mass storage is refused by kind,
    // yet the messages end as if nothing had been found. The status is still 0, as for the other
    // scan runs.
    EXPECT_EQ(result.out,
              "[Scan][ERR]L159:Only supports scanning for [Quellbox Device]\n"
              "ZrvScanUsbX3Devices:scan usb devices failed\n"
              "[update]No [USB Mass Storage Device] device after scan\n"
              "can not find device\n");
    EXPECT_EQ(result.status, 0);
    ExpectNoRequests();
}

// More devices than the 16 name slots: 16 listed, the rest named as
// unreachable, and a number past the slots refused without reading past them.
TEST_F(CliDeviceTest, MoreThanSixteenDevices) {
    std::vector<json> chips;
    // Eighteen chips, with device numbers 10 to 27, give two more than the slots hold. Slots 0 to
    // 15 therefore show devices 10 to 25, and the last two appear only in the count of the closing
    // line.
    for (int i = 0; i < 18; ++i) chips.push_back(RomChip(kRomReply, 1, 10 + i));
    StartChips(chips);

    const auto scan = RunUpdate({"scan"});
    std::string want = kListHeader;
    for (int i = 0; i < 16; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "Quellbox[%02d].", i);
        want += line + DeviceName(1, 10 + i) + "\n";
    }
    want +=
        "[update][18] (Quellbox Device)devices Connected, devices from Quellbox[16] on "
        "cannot be listed or selected\n";
    EXPECT_EQ(scan.out, want);
    EXPECT_EQ(scan.status, 0);

    // Number 16 is the edge case. The device word accepts it, while dev17 is already "too large"
    // in the Refuses table, but no name slot belongs to it. With two chips dev16 fails on the
    // count of devices; here 18 are connected, so the slot limit itself has to stop it.
    const auto beyond = RunUpdate({"identify", "dev16"});
    EXPECT_EQ(beyond.out,
              "[update]ERR(L196):dev_no(16) cannot be selected, [18] (Quellbox Device)devices "
              "Connected but only the first [16] can be listed and selected\n" +
                  kCannotFind);
    EXPECT_EQ(beyond.status, ShellStatus(kUnreported));
    // This has to come before the dev15 run, which does send a request.
    ExpectNoRequests();

    // The last slot still works.
    const auto last = RunUpdate({"identify", "dev15"});
    EXPECT_EQ(last.status, 0) << last.out;
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["chip"], 15);
}

// ---- selection: which chip answers ------------------------------------------

struct SelectCase {
    std::vector<std::string> args;
    int chip;            // index of the chip that must get the identify request
    std::string prefix;  // printed before the identify request's own output
};

void PrintTo(const SelectCase& c, std::ostream* os) { PrintWords(c.args, os); }

class Selects : public CliDeviceTest, public ::testing::WithParamInterface<SelectCase> {};

TEST_P(Selects, TheNamedDevice) {
    // The chips answer with different versions, so the printed version shows who replied. The chip
    // index in the transcript confirms it independently of the output.
    StartChips({RomChip({1, 1, 1, 0}, 1, 5), RomChip({2, 2, 2, 0}, 1000, 17)});
    const SelectCase& c = GetParam();
    const auto result = RunUpdate(c.args);
    const std::string version = c.chip == 0 ? "1-1-1-0" : "2-2-2-0";
    EXPECT_EQ(result.out,
              c.prefix + "ZrvUsbIdentifyHost\nThis firmware version is " + version + "\n");
    EXPECT_EQ(result.status, 0);
    const auto requests = Requests();
    // A fatal check, because the next line reads the first element and must not run on an empty
    // list.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["chip"], c.chip);
}

// No device word and a bare "dev" both mean device 0, and "dev01" is read as the number 1. The
// device word is taken out before the command sees its arguments, so the 4 after it is still the
// identify length. A path- word is echoed first, hence the prefix.
INSTANTIATE_TEST_SUITE_P(
    Table, Selects,
    ::testing::Values(SelectCase{{"identify"}, 0, ""}, SelectCase{{"identify", "dev"}, 0, ""},
                      SelectCase{{"identify", "dev0"}, 0, ""},
                      SelectCase{{"identify", "dev1"}, 1, ""},
                      SelectCase{{"identify", "dev1", "4"}, 1, ""},
                      SelectCase{{"identify", "dev01"}, 1, ""},
                      SelectCase{{"identify", "path-Bus 1000 Device 017: ID 5a3c:c003"},
                                 1,
                                 "[update]devPath is [Bus 1000 Device 017: ID 5a3c:c003]\n"},
                      SelectCase{{"identify", "path-Bus 001 Device 005: ID 5a3c:c003", "4"},
                                 0,
                                 "[update]devPath is [Bus 001 Device 005: ID 5a3c:c003]\n"}));

// ---- selection errors: exact output, status 244, nothing sent --------------

struct RefuseCase {
    std::vector<std::string> args;
    std::string out;
};

void PrintTo(const RefuseCase& c, std::ostream* os) { PrintWords(c.args, os); }

class Refuses : public CliDeviceTest, public ::testing::WithParamInterface<RefuseCase> {};

TEST_P(Refuses, WithItsMessageAndNoRequest) {
    // Chips 0 and 1 are present and would answer, so each refusal comes from the words given and
    // not from an empty bus.
    StartChips({RomChip(kRomReply, 1, 5), RomChip(kRomReply, 1000, 17)});
    const auto result = RunUpdate(GetParam().args);
    EXPECT_EQ(result.out, GetParam().out);
    EXPECT_EQ(result.status, ShellStatus(kUnreported));
    ExpectNoRequests();
}

// The message shows how far a word got. Malformed words such as dev123 or devx stop at L1083, and
// dev17 or dev99 at L1089, both before any device is looked up. Numbers 2 to 16 are compared with
// the two devices found, so kCannotFind follows. A path is compared exactly, so upper-case ids do
// not match. The paraNum value counts the program name: "update chipinfo" is 2. Unknown or
// incomplete commands get the usage text, with status 244 instead of help's 0.
INSTANTIATE_TEST_SUITE_P(
    Table, Refuses,
    ::testing::Values(
        RefuseCase{{"identify", "dev123"}, "[update]ERR(L1083):devPara(dev123) err\n"},
        RefuseCase{{"identify", "dev-1"}, "[update]ERR(L1083):devPara(dev-1) err\n"},
        RefuseCase{{"chipid", "dev-9"}, "[update]ERR(L1083):devPara(dev-9) err\n"},
        RefuseCase{{"bulkcmd", "devinfo"}, "[update]ERR(L1083):devPara(devinfo) err\n"},
        // A typo of a device word never picks a board.
        RefuseCase{{"identify", "devx"}, "[update]ERR(L1083):devPara(devx) err\n"},
        RefuseCase{{"identify", "dev1x"}, "[update]ERR(L1083):devPara(dev1x) err\n"},
        RefuseCase{{"identify", "dev+1"}, "[update]ERR(L1083):devPara(dev+1) err\n"},
        RefuseCase{{"identify", "dev 1"}, "[update]ERR(L1083):devPara(dev 1) err\n"},
        RefuseCase{{"identify", "dev17"}, "[update]ERR(L1089):dev_no(17) too large\n"},
        RefuseCase{{"identify", "dev99", "4"}, "[update]ERR(L1089):dev_no(99) too large\n"},
        RefuseCase{{"identify", "dev2"},
                   "[update]ERR(L190):dev_no(2) too only, only [2] (Quellbox Device)devices "
                   "Connected\n" +
                       kCannotFind},
        RefuseCase{{"identify", "dev16"},
                   "[update]ERR(L190):dev_no(16) too only, only [2] (Quellbox Device)devices "
                   "Connected\n" +
                       kCannotFind},
        RefuseCase{{"identify", "path-Bus 001 Device 005: ID 5A3C:C003"},
                   "[update]devPath is [Bus 001 Device 005: ID 5A3C:C003]\n"
                   "[update]ERR(L1115):can not open dev[-2] device, maybe it not exist!\n"},
        RefuseCase{{"reset", "path-nothing"},
                   "[update]devPath is [nothing]\n"
                   "[update]ERR(L1115):can not open dev[-2] device, maybe it not exist!\n"},
        RefuseCase{{"chipinfo"}, "[update]ERR(L1134):paraNum(2) too small for chipinfo\n"},
        RefuseCase{{"chipinfo", "dev1"}, "[update]ERR(L1134):paraNum(3) too small for chipinfo\n"},
        RefuseCase{{"frobnicate"}, kUsageText}, RefuseCase{{"frobnicate", "dev1", "x"}, kUsageText},
        RefuseCase{{"Identify"}, kUsageText}, RefuseCase{{"mwrite", "a", "b", "c"}, kUsageText},
        RefuseCase{{"partition", "boot"}, kUsageText}));

// With no usable device the command word does not matter: even "frobnicate" ends in the scan
// messages and not in the usage text, because selection comes before the command is looked up.
TEST_F(CliDeviceTest, WithoutDeviceEveryCommandEndsInTheScan) {
    StartChips({OtherProduct()});
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"identify"}, std::vector<std::string>{"frobnicate"},
          std::vector<std::string>{"reset", "dev3"}, std::vector<std::string>{"chipinfo", "1"}}) {
        const auto result = RunUpdate(args);
        EXPECT_EQ(result.out, kNoDevice + kCannotFind) << args[0];
        EXPECT_EQ(result.status, ShellStatus(kUnreported)) << args[0];
    }
    // This names the other product by the bus, number and id it really has. Being present is not
    // enough: a path is matched among the devices the scan accepts.
    const auto by_name = RunUpdate({"identify", "path-Bus 001 Device 003: ID 5a3c:c004"});
    EXPECT_EQ(by_name.out,
              "[update]devPath is [Bus 001 Device 003: ID 5a3c:c004]\n" + kNoDevice + kCannotFind);
    EXPECT_EQ(by_name.status, ShellStatus(kUnreported));
    ExpectNoRequests();
}

// ---- every sub-command selects its device first -------------------------------

TEST_F(CliDeviceTest, EverySubCommandSelectsFirst) {
    StartChips({OtherProduct()});
    // The file f.bin is not created. Were it opened before the device is selected, the output
    // would hold an open error, as for none.bin in the Down media test.
    const auto result = RunUpdate({"down", "f.bin"});
    EXPECT_EQ(result.out, kNoDevice + kCannotFind);
    EXPECT_EQ(result.status, ShellStatus(kUnreported));
}

}  // namespace
}  // namespace cli_test
