// Device-free pieces of the command line: the device word, the chip-id table,
// the memory view and the exit status the shell sees.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "chip_id_source.h"
#include "device_argument.h"
#include "exit_status.h"
#include "memory_view.h"

namespace {

using namespace zrv::cli;

// Checks four device-free helpers of the command line with tables of cases: the parser of the
// device word, the lookup of where a chip id is read, the hex view of memory and the mapping of
// exit codes to shell statuses. Each table feeds a parameterized test that calls the helper on one
// row and compares the result, while a few edge cases have plain tests of their own. The PrintTo
// overloads let a failing row be named by its input. The tests share no state, so their order does
// not matter.
struct DeviceWordCase {
    std::vector<std::string> words;  // after the program name
    DeviceArgumentKind kind;
    int number;
    std::string path;
    // Index in argv of the first word after the command and its device word. With no device word
    // it is 2, so in "identify 8" it points at the 8; with one it is 3.
    int first_word;
    // How many words remain from first_word on; the terminating null is not counted.
    int count;
};

void PrintTo(const DeviceWordCase& c, std::ostream* os) {
    for (const std::string& w : c.words) *os << w << ' ';
}

class DeviceWord : public ::testing::TestWithParam<DeviceWordCase> {};

TEST_P(DeviceWord, Classified) {
    const DeviceWordCase& c = GetParam();
    std::vector<std::string> words = {"update"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    std::vector<char*> argv;
    // The pointers are taken only once words is complete, because a later insertion could move the
    // strings and leave argv dangling.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    // The count passed leaves out the terminating null, as the argc of a real main does.
    const DeviceArgument arg = parse_device_argument(static_cast<int>(words.size()), argv.data());
    EXPECT_EQ(arg.kind, c.kind);
    // A number that is too large is still reported, 17 for dev17, while a malformed word has no
    // number to compare, so the 0 in those rows is only a filler.
    if (c.kind == DeviceArgumentKind::Number || c.kind == DeviceArgumentKind::TooLarge ||
        c.kind == DeviceArgumentKind::Path) {
        EXPECT_EQ(arg.number, c.number);
    }
    if (c.kind == DeviceArgumentKind::Path) {
        // An assertion that ends the test, since building a string from a null pointer in the next
        // line would be undefined.
        ASSERT_NE(arg.path, nullptr);
        EXPECT_EQ(std::string(arg.path), c.path);
    }
    // For the kinds TooLarge and Malformed the last two columns of a row are not compared.
    if (c.kind == DeviceArgumentKind::Number || c.kind == DeviceArgumentKind::Path) {
        EXPECT_EQ(arg.first_word, c.first_word);
        EXPECT_EQ(arg.count, c.count);
        // The list never starts past the terminating null of argv.
        EXPECT_LE(arg.first_word, static_cast<int>(words.size()));
    }
}

// The rows pin the limits: a bare dev means board 0, two digits are the most allowed, and 16 is
// the highest number, so dev17 is too large but dev123 is malformed. The match is case-sensitive,
// which makes Dev1 an ordinary argument left for the command.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceWord,
    ::testing::Values(
        DeviceWordCase{{"identify"}, DeviceArgumentKind::Number, 0, "", 2, 0},
        DeviceWordCase{{"identify", "8"}, DeviceArgumentKind::Number, 0, "", 2, 1},
        DeviceWordCase{{"identify", "dev"}, DeviceArgumentKind::Number, 0, "", 3, 0},
        DeviceWordCase{{"identify", "dev1", "8"}, DeviceArgumentKind::Number, 1, "", 3, 1},
        DeviceWordCase{{"identify", "dev16"}, DeviceArgumentKind::Number, 16, "", 3, 0},
        DeviceWordCase{{"identify", "dev17"}, DeviceArgumentKind::TooLarge, 17, "", 3, 0},
        DeviceWordCase{{"identify", "dev99"}, DeviceArgumentKind::TooLarge, 99, "", 3, 0},
        DeviceWordCase{{"identify", "dev123"}, DeviceArgumentKind::Malformed, 0, "", 3, 0},
        DeviceWordCase{{"identify", "dev-1"}, DeviceArgumentKind::Malformed, 0, "", 3, 0},
        DeviceWordCase{{"identify", "dev-9"}, DeviceArgumentKind::Malformed, 0, "", 3, 0},
        DeviceWordCase{{"identify", "dev00"}, DeviceArgumentKind::Number, 0, "", 3, 0},
        DeviceWordCase{{"identify", "dev09"}, DeviceArgumentKind::Number, 9, "", 3, 0},
        // Anything but digits after "dev" is a typo, never a board.
        DeviceWordCase{{"identify", "dev+2"}, DeviceArgumentKind::Malformed, 0, "", 3, 0},
        DeviceWordCase{{"identify", "dev 3"}, DeviceArgumentKind::Malformed, 0, "", 3, 0},
        DeviceWordCase{{"identify", "dev 1"}, DeviceArgumentKind::Malformed, 0, "", 3, 0},
        DeviceWordCase{{"identify", "devx"}, DeviceArgumentKind::Malformed, 0, "", 3, 0},
        DeviceWordCase{{"identify", "dev1x"}, DeviceArgumentKind::Malformed, 0, "", 3, 0},
        DeviceWordCase{{"identify", "dev1 "}, DeviceArgumentKind::Malformed, 0, "", 3, 0},
        DeviceWordCase{{"identify", "dev0x"}, DeviceArgumentKind::Malformed, 0, "", 3, 0},
        DeviceWordCase{{"identify", "dev\t1"}, DeviceArgumentKind::Malformed, 0, "", 3, 0},
        DeviceWordCase{{"bulkcmd", "devinfo"}, DeviceArgumentKind::Malformed, 0, "", 3, 0},
        DeviceWordCase{{"identify", "Dev1"}, DeviceArgumentKind::Number, 0, "", 2, 1},
        DeviceWordCase{{"chipinfo", "path-Bus 001 Device 005: ID 5a3c:c003", "1", "-"},
                       DeviceArgumentKind::Path,
                       kNoDeviceNumber,
                       "Bus 001 Device 005: ID 5a3c:c003",
                       3,
                       2},
        DeviceWordCase{
            {"identify", "path-"}, DeviceArgumentKind::Path, kNoDeviceNumber, "", 3, 0}));

// The device word of `down` and the mass-storage commands.
TEST(DeviceWordEdge, ShortWordIsDevAndOneDigit) {
    // Only exactly four characters pass, so both the bare dev and dev10, which the longer parser
    // accepts as boards 0 and 10, give -1 here. The slash and the colon are the ASCII neighbours
    // of 0 and 9 and catch a digit range that is off by one.
    const std::vector<std::pair<std::string, int>> cases = {
        {"dev0", 0}, {"dev9", 9}, {"devx", -1}, {"dev+", -1}, {"dev ", -1}, {"dev/", -1},
        {"dev:", -1}, {"dev", -1},  {"dev10", -1}, {"Dev1", -1}, {"", -1}};
    for (const auto& [word, number] : cases) EXPECT_EQ(short_device_word(word.c_str()), number) << word;
}

TEST(DeviceWordEdge, NoSubCommandWordsAtAll) {
    char program[] = "update";
    char* argv[] = {program, nullptr};
    // With an argc of 1 there is no command to skip, so first_word is 1, the index of the
    // terminating null, instead of the usual 2.
    const DeviceArgument arg = parse_device_argument(1, argv);
    EXPECT_EQ(arg.kind, DeviceArgumentKind::Number);
    EXPECT_EQ(arg.count, 0);
    EXPECT_EQ(arg.first_word, 1);
}

struct ChipIdCase {
    uint8_t byte0;
    uint8_t byte1;
    // The first byte times 256 plus the second, both taken as signed: 2 and 4 give 0x204.
    int id_version;
    ChipIdFrom from;
    // Compared only when the id comes from memory; the other rows hold 0.
    uint32_t address;
};

// The casts to int matter, because a uint8_t would be streamed as a character.
void PrintTo(const ChipIdCase& c, std::ostream* os) {
    *os << std::hex << "bytes " << int(c.byte0) << ' ' << int(c.byte1);
}

class ChipIdTable : public ::testing::TestWithParam<ChipIdCase> {};

TEST_P(ChipIdTable, SourceByVersion) {
    const ChipIdCase& c = GetParam();
    const int version = chip_id_version(c.byte0, c.byte1);
    EXPECT_EQ(version, c.id_version);
    // Uses the version just computed rather than the one in the row, so the two helpers are tested
    // as a chain.
    const ChipIdSource source = chip_id_source(version);
    EXPECT_EQ(source.from, c.from);
    if (c.from == ChipIdFrom::Memory) {
        EXPECT_EQ(source.address, c.address);
    }
}

// The rows cover each version from 0x200 to 0x206 and from 0x300 to 0x303; the last of each run
// has no source, which pins where the table ends.
INSTANTIATE_TEST_SUITE_P(
    Table, ChipIdTable,
    ::testing::Values(ChipIdCase{2, 0, 0x200, ChipIdFrom::Memory, 0xd9013c24},
                      ChipIdCase{2, 1, 0x201, ChipIdFrom::Memory, 0xd9013c24},
                      ChipIdCase{2, 2, 0x202, ChipIdFrom::Memory, 0xc8013c24},
                      ChipIdCase{2, 3, 0x203, ChipIdFrom::InfoPage, 0},
                      ChipIdCase{2, 4, 0x204, ChipIdFrom::Memory, 0xd900d400},
                      ChipIdCase{2, 5, 0x205, ChipIdFrom::Memory, 0xfffcd400},
                      ChipIdCase{2, 6, 0x206, ChipIdFrom::Unsupported, 0},
                      ChipIdCase{3, 0, 0x300, ChipIdFrom::Memory, 0xfffcd400},
                      ChipIdCase{3, 1, 0x301, ChipIdFrom::InfoPage, 0},
                      ChipIdCase{3, 2, 0x302, ChipIdFrom::InfoPage, 0},
                      ChipIdCase{3, 3, 0x303, ChipIdFrom::Unsupported, 0},
                      ChipIdCase{1, 0, 0x100, ChipIdFrom::Unsupported, 0},
                      // Signed bytes: 0x82 0x00 is -126 * 256, not 0x8200.
                      ChipIdCase{0x82, 0x00, -126 * 256, ChipIdFrom::Unsupported, 0},
                      // 0x03 0x82: 768 - 126 = 0x282, no row (not 0x382).
                      ChipIdCase{0x03, 0x82, 0x282, ChipIdFrom::Unsupported, 0},
                      // 0x04 0xFF: 1024 - 1 = 0x3FF, no row.
                      ChipIdCase{0x04, 0xFF, 0x3FF, ChipIdFrom::Unsupported, 0}));

struct ViewCase {
    uint32_t length;
    uint32_t address;
    std::string text;
};

void PrintTo(const ViewCase& c, std::ostream* os) {
    *os << c.length << " bytes at " << std::hex << c.address;
}

class MemoryView : public ::testing::TestWithParam<ViewCase> {};

TEST_P(MemoryView, Rows) {
    // Bytes 0x00, 0x01, ... so every word shows where it was read from.
    std::vector<uint8_t> bytes(80);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
    const ViewCase& c = GetParam();
    // The buffer's 80 bytes exceed the longest view in the table, 32, so a last word read whole
    // stays inside it: a length of 5 reads 8 bytes.
    EXPECT_EQ(format_memory_view(bytes.data(), c.length, c.address), c.text);
}

// Words are little-endian, so bytes 00 01 02 03 show as 03020100. Each row starts with a newline,
// and one more closes the view, which is why length 0 gives a single newline. Labels use
// upper-case hex and words lower-case; 20 bytes from 0x10 need a second row labelled 0x20.
INSTANTIATE_TEST_SUITE_P(
    Table, MemoryView,
    ::testing::Values(ViewCase{0, 0, "\n"},
                      ViewCase{16, 0, "\n00000000: 03020100 07060504 0b0a0908 0f0e0d0c \n"},
                      ViewCase{8, 4, "\n00000004: 03020100 07060504 \n"},
                      // A last word reads whole: 5 bytes show two words.
                      ViewCase{5, 0xABCDEF00, "\nABCDEF00: 03020100 07060504 \n"},
                      ViewCase{20, 0x10,
                               "\n00000010: 03020100 07060504 0b0a0908 0f0e0d0c "
                               "\n00000020: 13121110 \n"},
                      // The row label wraps at 32 bits.
                      ViewCase{32, 0xFFFFFFF0,
                               "\nFFFFFFF0: 03020100 07060504 0b0a0908 0f0e0d0c "
                               "\n00000000: 13121110 17161514 1b1a1918 1f1e1d1c \n"}));

TEST(MemoryViewPage, WholePageIsFourRows) {
    std::vector<uint8_t> page(64, 0xAB);
    // 64 bytes fill four rows of 16 exactly, so no label for an empty fifth row at 0x40 may
    // follow.
    const std::string text = format_memory_view(page.data(), 64, 0);
    EXPECT_EQ(text,
              "\n00000000: abababab abababab abababab abababab "
              "\n00000010: abababab abababab abababab abababab "
              "\n00000020: abababab abababab abababab abababab "
              "\n00000030: abababab abababab abababab abababab \n");
}

struct StatusCase {
    int exit_code;
    int shell_status;  // low 8 bits of what the process returns
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << "code " << c.exit_code; }

class ExitStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ExitStatus, NoFailureReadsAsSuccess) {
    const StatusCase& c = GetParam();
    // The mask does what the system does to a status before the shell sees it: only the low 8 bits
    // survive.
    EXPECT_EQ(process_exit_status(c.exit_code) & 0xFF, c.shell_status);
    // Lost output turns only a success into a failure.
    const int lost = process_exit_status(c.exit_code, true) & 0xFF;
    // The second argument reports lost output: code 0 then becomes 1, while a failure such as
    // -1036 keeps its 244.
    EXPECT_EQ(lost, c.exit_code == 0 ? 1 : c.shell_status);
}

// Most codes keep their low byte: -1036 is -5 * 256 + 244, and 790 is 3 * 256 + 22. Nonzero
// multiples of 256, such as -512 and the smallest int, have a low byte of 0 and would read as
// success, so they become 1.
INSTANTIATE_TEST_SUITE_P(Table, ExitStatus,
                         ::testing::Values(StatusCase{0, 0}, StatusCase{-1036, 244},
                                           StatusCase{-512, 1}, StatusCase{-256, 1},
                                           StatusCase{256, 1}, StatusCase{-1, 255},
                                           StatusCase{790, 22}, StatusCase{-800, 224},
                                           StatusCase{-1291, 245},
                                           StatusCase{static_cast<int>(0x80000000u), 1}));

}  // namespace
