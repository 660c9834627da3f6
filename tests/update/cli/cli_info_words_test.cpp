// Help and version words: whatever the sub-command and wherever the word
// stands, `update` prints and exits 0 without scanning the bus, sending a
// request, or writing a file named after the word.
#include <dirent.h>

#include <set>
#include <string>
#include <vector>

#include "cli_device_test.h"
#include "usage_text.h"

namespace cli_test {
namespace {

std::set<std::string> FilesIn(const std::string& folder) {
    std::set<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir)) names.insert(entry->d_name);
        closedir(dir);
    }
    return names;
}

struct InfoCase {
    std::vector<std::string> args;
    std::string out;
};

void PrintTo(const InfoCase& c, std::ostream* os) { PrintWords(c.args, os); }

const std::string kVersionLine = std::string("update ") + ZRV_VERSION + "\n";

class InfoWords : public CliDeviceTest, public ::testing::WithParamInterface<InfoCase> {};

// With no chip on the bus the run still succeeds, so no scan took place (a
// scan without a device ends in status 244).
TEST_P(InfoWords, PrintWithoutScanning) {
    StartChips({});
    const std::set<std::string> before = FilesIn(Dir());
    const auto result = RunUpdate(GetParam().args);
    EXPECT_EQ(result.out, GetParam().out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(FilesIn(Dir()), before);
}

// With a chip on the bus nothing reaches it, and no file is written.
TEST_F(CliDeviceTest, HelpWordsSendNothingToAChip) {
    StartChip(RomChip({2, 3, 5, 0}));
    const std::set<std::string> before = FilesIn(Dir());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"reset", "--help"}, std::vector<std::string>{"chipinfo", "1", "--help"},
          std::vector<std::string>{"identify", "-h"}, std::vector<std::string>{"--version"}}) {
        const auto result = RunUpdate(args);
        EXPECT_EQ(result.status, 0) << args[0];
        EXPECT_EQ(result.err, "");
    }
    const auto transcript = Transcript();
    EXPECT_TRUE(transcript.empty()) << json(transcript).dump();
    EXPECT_EQ(FilesIn(Dir()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Table, InfoWords,
    ::testing::Values(InfoCase{{"--help"}, kUsageText}, InfoCase{{"-h"}, kUsageText},
                      InfoCase{{"reset", "--help"}, kUsageText},
                      InfoCase{{"chipinfo", "1", "--help"}, kUsageText},
                      InfoCase{{"chipinfo", "1", "-h", "4", "0"}, kUsageText},
                      InfoCase{{"password", "-h"}, kUsageText},
                      InfoCase{{"identify", "dev1", "--help"}, kUsageText},
                      InfoCase{{"bulkcmd", "--help"}, kUsageText},
                      InfoCase{{"frobnicate", "-h"}, kUsageText},
                      InfoCase{{"scan", "--help"}, kUsageText},
                      InfoCase{{"--version"}, kVersionLine},
                      InfoCase{{"--version", "identify"}, kVersionLine},
                      InfoCase{{"--version", "--help"}, kUsageText}));

// Only whole words count, and --version only in first place: other words go
// through device selection as before.
TEST_F(CliDeviceTest, OnlyWholeHelpWordsCount) {
    StartChips({});
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--helpme"}, std::vector<std::string>{"reset", "-help"},
          std::vector<std::string>{"identify", "--version"}}) {
        const auto result = RunUpdate(args);
        EXPECT_EQ(result.out,
                  "[update]No [Quellbox Device] device after scan\n[update]ERR(L1111):can not find device\n")
            << args[0];
        EXPECT_EQ(result.status, ShellStatus(-1036));
    }
}

}  // namespace
}  // namespace cli_test
