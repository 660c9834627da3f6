// partition, mwrite, mread and down end to end (the real binary, the virtual
// chip's bootloader, virtual time), and the media requests on their own
// through a probe program: the wire request by request, what lands in the
// partition, and every failure on the way.
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cli_device_test.h"
#include "build_tree.h"

namespace cli_test {
namespace {

using Bytes = std::vector<uint8_t>;

// The standard fixes the sequence of mt19937, so a seed gives the same bytes on every library.
// Different seeds keep the images of one run apart, so leftovers of an earlier write do not pass
// for the new one.
Bytes Noise(size_t length, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(length);
    for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
    return bytes;
}

// A raw image that img2simg turns into raw, fill and zero chunks.
Bytes SparseFriendly(size_t mib, uint32_t seed) {
    // Each MiB is 256 KiB of noise, 512 KiB of zeros and 256 KiB of the byte 0x5A, in that order.
    // The noise seed grows with the MiB, so data chunks written in the wrong order would show up
    // in the comparison.
    Bytes image;
    for (size_t i = 0; i < mib; ++i) {
        const Bytes data = Noise(256 * 1024, seed + static_cast<uint32_t>(i));
        image.insert(image.end(), data.begin(), data.end());
        image.resize(image.size() + 512 * 1024, 0);
        for (int w = 0; w < 256 * 1024 / 4; ++w) image.insert(image.end(), {0x5A, 0x5A, 0x5A, 0x5A});
    }
    return image;
}

// Text commands and replies travel in blocks of fixed size filled with zero bytes. Text longer
// than the size is cut by the same resize, so callers must keep it shorter.
std::string Padded(const std::string& text, size_t size) {
    Bytes bytes(text.begin(), text.end());
    bytes.resize(size, 0);
    return Hex(bytes);
}

// Adds the data as little-endian 32-bit words, dropping carries beyond 32 bits. One to three bytes
// left over count as the low bytes of a last word: 01 02 03 04 05 gives 0x04030201 + 5 =
// 0x04030206. Worked out here separately from the program, so the two check each other.
uint32_t BlockSum(const uint8_t* data, size_t length) {
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 4 <= length; i += 4)
        sum += static_cast<uint32_t>(data[i]) | data[i + 1] << 8 | data[i + 2] << 16 | static_cast<uint32_t>(data[i + 3]) << 24;
    for (size_t shift = 0; i < length; ++i, shift += 8) sum += static_cast<uint32_t>(data[i]) << shift;
    return sum;
}

// The 32 bytes of a media write command as the chip receives them.
std::string MediaCommand(uint32_t attempt, uint32_t length, uint32_t sequence, uint32_t checksum) {
    // Four little-endian 32-bit fields, then four fixed bytes, then zeros up to 32. The sequence
    // number is shifted left by four bits: block 3 is sent as 48, the number that also appears in
    // the "Write media command 48 failed" message.
    Bytes block;
    for (uint32_t field : {attempt, length, sequence << 4, checksum})
        for (int i = 0; i < 4; ++i) block.push_back(static_cast<uint8_t>(field >> (8 * i)));
    block.insert(block.end(), {0xEF, 0x00, 0x00, 0x01});
    block.resize(32, 0);
    return Hex(block);
}

std::string Sha1Hex(const Bytes& bytes) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(bytes.data(), bytes.size(), digest);
    return Hex(Bytes(digest, digest + SHA_DIGEST_LENGTH));
}

class MediaTest : public CliDeviceTest {
  protected:
    // Creates the file in the test's folder and returns its full path. The stream is a temporary
    // that closes at the end of the statement, so the content is on disk before the program under
    // test opens it.
    std::string WriteFile(const std::string& name, const Bytes& bytes) {
        const std::string path = Dir() + "/" + name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    static Bytes ReadFile(const std::string& path) {
        std::ifstream file(path, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(file)), {});
    }
    // Reads the file behind a partition of chip 0. It may be longer than the image written, so
    // callers compare just the first bytes, as many as the image has.
    Bytes Partition(const std::string& name) {
        return ReadFile(ChipStatus(0)["partitions"][name]["file"].get<std::string>());
    }
    // A raw image made sparse by img2simg.
    std::string Img2simg(const std::string& name, const Bytes& raw) {
        const std::string raw_path = WriteFile(name + ".raw", raw);
        const std::string path = Dir() + "/" + name;
        // Needs img2simg on the search path. A missing tool or a failed conversion is reported
        // here and not as a puzzling mismatch later.
        EXPECT_EQ(std::system(("img2simg " + raw_path + " " + path).c_str()), 0);
        return path;
    }
    // The run's requests, one line each: control transfers with their setup
    // and data, bulk transfers in a row on one endpoint merged into one line
    // (libusb cuts a large write into several URBs).
    std::vector<std::string> Wire() {
        // Turns the transcript into lines that can be compared whole, so the order of transfers is
        // tested along with their content.
        std::vector<std::string> lines;
        std::string last_bulk;
        for (const json& entry : Requests()) {
            if (entry["op"] == "control") {
                char setup[64];
                std::snprintf(setup, sizeof setup, "ctrl %02x %02x %d %d %d ", entry["bmRequestType"].get<int>(),
                              entry["bRequest"].get<int>(), entry["wValue"].get<int>(), entry["wIndex"].get<int>(),
                              entry["wLength"].get<int>());
                lines.push_back(setup + entry["data"].get<std::string>());
                // Forgetting the last bulk line keeps two blocks apart when a control transfer
                // stands between them: 65536 and 4464 bytes stay two lines instead of becoming one
                // of 70000.
                last_bulk.clear();
                continue;
            }
            const std::string key = "bulk " + std::to_string(entry["endpoint"].get<int>());
            const int result = entry["result"].get<int>();
            // Merging is limited to endpoint 2, which carries data to the chip. Replies on
            // endpoint 129 stay one line each, so repeated "Continue" answers can be counted, and
            // a failed transfer with a negative or zero result also keeps its own line.
            if (entry["endpoint"] == 2 && last_bulk == key && result > 0) {
                std::string& line = lines.back();
                // The count starts one place after the key and ends at the next space. For "bulk 2
                // 16384 ab" it starts at position 7; adding a transfer of 16384 gives "bulk 2
                // 32768 ab", with the new data appended.
                const size_t space = line.find(' ', key.size() + 1);
                const long total = std::stol(line.substr(key.size() + 1, space - key.size() - 1)) + result;
                line = key + " " + std::to_string(total) + line.substr(space);
                // Once the transcript has cut a transfer's data, joining later pieces would leave
                // holes in the text. The line then keeps the bytes it already has, while the count
                // still covers the full length.
                if (!entry.contains("data_truncated")) line += entry["data"].get<std::string>();
                continue;
            }
            lines.push_back(key + " " + std::to_string(result) + " " + entry["data"].get<std::string>());
            last_bulk = key;
        }
        return lines;
    }
    // The bootloader's text commands of the run.
    std::vector<std::string> Commands() {
        // Takes the text out of requests 0x30 and 0x34, the two that carry commands in
        // TypicalPartitionRunOnTheWire. Reading stops at the first zero byte, which drops the
        // padding, so tests can compare plain strings.
        std::vector<std::string> texts;
        for (const json& entry : Requests()) {
            if (entry["op"] != "control" || (entry["bRequest"] != 0x30 && entry["bRequest"] != 0x34)) continue;
            const std::string hex = entry["data"];
            std::string text;
            for (size_t i = 0; i + 1 < hex.size(); i += 2) {
                const char c = static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
                if (c == 0) break;
                text += c;
            }
            texts.push_back(text);
        }
        return texts;
    }
    // Runs the probe program instead of update, so a single media request can be tested without
    // the download command, the file handling and the closing status query around it.
    vchip_test::RunResult Probe(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {CLI_ROM_PROBE};
        argv.insert(argv.end(), args.begin(), args.end());
        return Run(argv);
    }
};

// A chip already in the tpl stage, where the media commands work. The object maps each partition
// name to its size in bytes, so 1 << 20 is a partition of 1 MiB.
json Bootloader(json partitions = json::object()) { return {{"stage", "tpl"}, {"partitions", partitions}}; }

std::string Record(const std::string& text) { return Padded(text, 64); }

// update partition boot boot.img: a plain image of two blocks, request by request.
TEST_F(MediaTest, TypicalPartitionRunOnTheWire) {
    StartChip(Bootloader({{"boot", 1 << 20}}));
    // 70000 bytes is one full block of 65536 and a rest of 4464, so both a full and a short last
    // block are covered. In hexadecimal the size is 0x11170, as the download command states.
    const Bytes image = Noise(70000, 1);
    WriteFile("boot.img", image);
    const auto result = RunUpdate({"partition", "boot", "boot.img"});
    EXPECT_EQ(result.status, 0) << result.out;
    const std::string tail = Hex(Bytes(image.begin() + 65536, image.end()));
    // The order is the protocol: announce the download, read its status, then for each block send
    // the command, the data and wait for "OK!!", and at the end ask for the overall status. The
    // sequence number counts up from 0, while the attempt is 0 in both commands because nothing is
    // repeated. Each checksum covers its own block alone.
    EXPECT_EQ(Wire(), (std::vector<std::string>{
                          "ctrl 40 30 0 1 64 " + Padded("download store boot normal 0x11170", 64),
                          "ctrl c0 31 0 0 64 " + Record("success"),
                          "ctrl 40 32 1 65535 32 " + MediaCommand(0, 65536, 0, BlockSum(image.data(), 65536)),
                          "bulk 2 65536 " + Hex(Bytes(image.begin(), image.begin() + 65536)),
                          "bulk 129 64 " + Record("OK!!"),
                          "ctrl 40 32 1 65535 32 " + MediaCommand(0, 4464, 1, BlockSum(image.data() + 65536, 4464)),
                          "bulk 2 4464 " + tail,
                          "bulk 129 64 " + Record("OK!!"),
                          "ctrl 40 34 0 2 64 " + Padded("download get_status", 64),
                          "bulk 129 64 " + Record("success"),
                      }));
    EXPECT_NE(result.out.find("file size is 0x11170\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Downloading....\n"), std::string::npos);
    EXPECT_EQ(result.out.find('\r'), std::string::npos) << "no progress line below 4 MiB";
    EXPECT_NE(result.out.find("[update]Transfer size 0x11170B(0MB)\n"), std::string::npos);
    // 23 is the length of the success line with its newline, so this checks that nothing is
    // printed after it.
    EXPECT_EQ(result.out.substr(result.out.size() - 23), "[update]mwrite success\n");
    const Bytes stored = Partition("boot");
    EXPECT_TRUE(std::equal(image.begin(), image.end(), stored.begin()));
}

TEST_F(MediaTest, ImageTypes) {
    StartChip(Bootloader({{"system", 4 << 20}, {"upgrade", 1 << 20}}));
    const Bytes raw = SparseFriendly(2, 2);
    const std::string sparse = Img2simg("system.simg", raw);
    // No type is given, so the program has to recognise the sparse format from the file itself and
    // then name it in the download command.
    const auto sparse_run = RunUpdate({"partition", "system", sparse});
    EXPECT_EQ(sparse_run.status, 0) << sparse_run.out;
    EXPECT_NE(sparse_run.out.find("[update]sparse format detected\n"), std::string::npos);
    char size[32];
    // The size announced is that of the sparse file, not of the 2 MiB image it expands to, since
    // the file is what crosses the wire.
    std::snprintf(size, sizeof size, "0x%lX", static_cast<unsigned long>(ReadFile(sparse).size()));
    EXPECT_EQ(Commands(), (std::vector<std::string>{std::string("download store system sparse ") + size,
                                                    "download get_status"}));
    Bytes stored = Partition("system");
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), stored.begin())) << "the partition holds the expanded image";

    // Without this, Commands would still return the two commands of the sparse run in front of the
    // new ones.
    ClearTranscript();
    const Bytes ubi = Noise(5000, 3);
    WriteFile("ubi.img", ubi);
    EXPECT_EQ(RunUpdate({"partition", "upgrade", "ubi.img", "ubifs"}).status, 0);
    EXPECT_EQ(Commands(), (std::vector<std::string>{"download store upgrade ubifs 0x1388", "download get_status"}));
    stored = Partition("upgrade");
    EXPECT_TRUE(std::equal(ubi.begin(), ubi.end(), stored.begin())) << "ubifs is stored as sent";
}

// Burn, read back with mread, compare: a plain and a sparse image of
// several MiB, with progress lines (above 4 MiB).
TEST_F(MediaTest, RoundTripOfPlainAndSparseImages) {
    // Limits the data kept for each transfer; several MiB written out as hexadecimal would swell
    // the transcript, and this test compares files instead.
    SetTranscriptDataCap(64);
    StartChip(Bootloader({{"boot", 6 << 20}, {"system", 8 << 20}}));
    // The 123 odd bytes make the last block a short one. The total is 5243003 bytes, or 0x50007B,
    // the count that mread is given below.
    const Bytes plain = Noise(5 * 1048576 + 123, 4);
    WriteFile("boot.img", plain);
    const auto burn = RunUpdate({"partition", "boot", "boot.img"});
    ASSERT_EQ(burn.status, 0) << burn.out;
    // The percentage is cut, not rounded: 4 MiB of 5243003 bytes is 79.998 percent and prints as
    // 79.
    EXPECT_NE(burn.out.find("Downloading....\n[ 79%/    4MB]\r"), std::string::npos) << burn.out;
    const auto back = RunUpdate({"mread", "store", "boot", "normal", "0x50007B", "boot.back"});
    ASSERT_EQ(back.status, 0) << back.out;
    EXPECT_NE(back.out.find("Uploading %79\r\b\b\b\b\b\b\b\b\b\r[Uploading]OK:<5>MB in <"), std::string::npos)
        << back.out;
    EXPECT_EQ(ReadFile(Dir() + "/boot.back"), plain);

    const Bytes raw = SparseFriendly(7, 5);
    const std::string sparse = Img2simg("system.simg", raw);
    ASSERT_EQ(RunUpdate({"partition", "system", sparse}).status, 0);
    char count[32];
    std::snprintf(count, sizeof count, "0x%zx", raw.size());
    // The sparse image is read back as "normal" with the size of the raw one: the partition holds
    // the expanded data, so the result must equal raw and not the sparse file.
    ASSERT_EQ(RunUpdate({"mread", "store", "system", "normal", count, "system.back"}).status, 0);
    EXPECT_EQ(ReadFile(Dir() + "/system.back"), raw);
}

TEST_F(MediaTest, MemoryWriteReadAndVerify) {
    StartChip(Bootloader({{"boot", 1 << 20}}));
    const Bytes image = Noise(300, 6);
    WriteFile("img.bin", image);
    ASSERT_EQ(RunUpdate({"mwrite", "img.bin", "mem", "0x1080000", "normal"}).status, 0);
    EXPECT_EQ(Commands(), (std::vector<std::string>{"download mem 0x1080000 normal 0x12C", "download get_status"}));

    ClearTranscript();
    // Without an output file mread prints the data as a table instead of saving it.
    const auto view = RunUpdate({"mread", "mem", "0x1080000", "normal", "0x100"});
    EXPECT_EQ(view.status, 0) << view.out;
    EXPECT_EQ(Commands(), std::vector<std::string>{"upload mem 0x1080000 normal 0x100"});
    char first[64];
    // Each group of four bytes is shown as one little-endian word, so the bytes of the image
    // appear in the order 3, 2, 1, 0.
    std::snprintf(first, sizeof first, "\n00000000: %02x%02x%02x%02x ", image[3], image[2], image[1], image[0]);
    EXPECT_NE(view.out.find(first), std::string::npos) << view.out;
    // 0x100 bytes at 16 to a row make 16 rows, so the last starts at F0 and a row at 100 would be
    // one too many.
    EXPECT_NE(view.out.find("\n000000F0: "), std::string::npos);
    EXPECT_EQ(view.out.find("\n00000100: "), std::string::npos) << "16 rows";

    // Verify: the SHA-1 of the image passes, another fails the command.
    const std::string sha1 = Sha1Hex(image);
    WriteFile("good.sha1", Bytes(sha1.begin(), sha1.end()));
    ClearTranscript();
    EXPECT_EQ(RunUpdate({"mwrite", "img.bin", "store", "boot", "normal", "good.sha1"}).status, 0);
    // The verify command has to follow the status query: the digest is compared once the chip has
    // reported the download as finished.
    EXPECT_EQ(Commands(), (std::vector<std::string>{"download store boot normal 0x12C", "download get_status",
                                                    "verify " + sha1}));
    const std::string wrong = Sha1Hex(Noise(300, 7));
    WriteFile("bad.sha1", Bytes(wrong.begin(), wrong.end()));
    const auto mismatch = RunUpdate({"partition", "boot", "img.bin", "normal", "bad.sha1"});
    // The data transfer itself succeeds here, so the command must take its status from the verify
    // step and must not print the success line.
    EXPECT_EQ(mismatch.status, ShellStatus(-349)) << mismatch.out;
    EXPECT_NE(mismatch.out.find("ERR: ZrvUsbBulkCmd failed!\n"), std::string::npos);
    EXPECT_EQ(mismatch.out.find("mwrite success"), std::string::npos);

    // A verify file that cannot fit the block stops everything before it starts.
    WriteFile("long.sha1", Bytes(57, 'a'));
    ClearTranscript();
    const auto too_long = RunUpdate({"partition", "boot", "img.bin", "normal", "long.sha1"});
    EXPECT_EQ(too_long.status, ShellStatus(-345));
    // A command block has 64 bytes. "verify " takes 7 and the closing zero byte 1, which leaves 56
    // for the digest text; the file of 57 is one too long.
    EXPECT_NE(too_long.out.find("[update]ERR(L344):verify file long.sha1 is longer than 56 bytes"), std::string::npos)
        << too_long.out;
    ExpectNoRequests();
}

TEST_F(MediaTest, MreadArgumentsAndFailures) {
    StartChip(Bootloader({{"boot", 1 << 20}}));
    // A type other than normal, a negative count and a missing count are all refused on the
    // arguments, which is why no request may be in the transcript afterwards.
    EXPECT_EQ(RunUpdate({"mread", "store", "boot", "sparse", "0x1000", "x.bin"}).status, ShellStatus(993));
    EXPECT_EQ(RunUpdate({"mread", "store", "boot", "normal", "-1", "x.bin"}).status, ShellStatus(993));
    EXPECT_EQ(RunUpdate({"mread", "store", "boot", "normal"}).status, ShellStatus(980));
    ExpectNoRequests();
    const auto refused = RunUpdate({"mread", "store", "nope", "normal", "0x10", "x.bin"});
    // The chip refuses this one, not the argument check: the upload command goes out and fails on
    // the unknown partition. The low eight bits of 1004 are 236.
    EXPECT_EQ(refused.status, 1004 & 0xFF);
    EXPECT_NE(refused.out.find("ERR: ZrvUsbBulkCmd failed!\n"), std::string::npos);

    // The chip leaves the bus part-way: no file is left that could pass for the partition.
    AddFault(0, {{"kind", "bulk_error"}, {"endpoint", 129}, {"errno", "ENODEV"}, {"occurrence", 5}});
    const auto cut = RunUpdate({"mread", "store", "boot", "normal", "0x80000", "boot.dump"});
    EXPECT_EQ(cut.status, 1011 & 0xFF) << cut.out;
    EXPECT_NE(cut.out.find("ZrvReadMedia failed\n"), std::string::npos);
    EXPECT_NE(cut.out.find("ERR: ReadMediaFile failed!\n"), std::string::npos);
    // The relative name given to mread lands in the test's folder, so that is where a leftover
    // would be.
    EXPECT_FALSE(std::ifstream(Dir() + "/boot.dump").good());
}

// A failed mread removes only the regular file it created: whatever was at
// the output path before (a device node, a pipe, a link, a file) stays.
struct UploadTarget {
    const char* what;  // "new file", "old file", "link", "fifo", "device"
    // Whether the path must still exist after the failed run. It is false just for the case in
    // which mread created the file itself.
    bool remains;
};

void PrintTo(const UploadTarget& c, std::ostream* os) { *os << c.what; }

class FailedUpload : public MediaTest, public ::testing::WithParamInterface<UploadTarget> {};

TEST_P(FailedUpload, RemovesOnlyWhatItCreated) {
    const std::string kind = GetParam().what;
    const std::string path = Dir() + "/out";
    int reader = -1;
    if (kind == "old file") WriteFile("out", {1, 2, 3});
    // The link points to an existing file, so the upload writes through it. Neither the link nor
    // its target was made by this run, and both must stay.
    if (kind == "link") {
        WriteFile("target", {1, 2, 3});
        ASSERT_EQ(::symlink((Dir() + "/target").c_str(), path.c_str()), 0);
    }
    if (kind == "fifo") {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        // A reader, so the open for writing does not wait; room for all that may come.
        reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        // Nobody reads from the pipe during the run, so everything written has to fit or the
        // program would block. The upload asks for 0x80000 bytes, which is 1 << 19; the call
        // returns the size really granted, and that is what gets checked.
        ASSERT_GE(::fcntl(reader, F_SETPIPE_SZ, 1 << 20), 1 << 19);
    }
    // Making a device node usually needs privileges the test may not have, so the case is skipped
    // instead of failed. Device 1, 3 is the null device on Linux.
    if (kind == "device" && ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
    }
    struct stat before {};
    // lstat looks at the path itself and does not follow a link, so replacing the link by a plain
    // file would be noticed.
    const bool existed = ::lstat(path.c_str(), &before) == 0;

    StartChip(Bootloader({{"boot", 1 << 20}}));
    AddFault(0, {{"kind", "bulk_error"}, {"endpoint", 129}, {"errno", "ENODEV"}, {"occurrence", 9}});
    const auto cut = RunUpdate({"mread", "store", "boot", "normal", "0x80000", path});
    // The reading end stays open until the program has ended. Closed earlier, it would make the
    // writes fail with a broken pipe, and the test would no longer exercise the lost chip.
    if (reader >= 0) ::close(reader);
    EXPECT_EQ(cut.status, 1011 & 0xFF) << cut.out;
    EXPECT_NE(cut.out.find("ERR: ReadMediaFile failed!\n"), std::string::npos) << cut.out;

    struct stat after {};
    EXPECT_EQ(::lstat(path.c_str(), &after) == 0, GetParam().remains);
    if (!GetParam().remains) {
        EXPECT_NE(cut.out.find("incomplete " + path + " removed\n"), std::string::npos) << cut.out;
        // The remaining checks compare with what was there before, and in this case there was
        // nothing.
        return;
    }
    ASSERT_TRUE(existed);
    // The same inode number and the same file type show that the entry was left in place and not
    // removed and made anew.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
    EXPECT_EQ(cut.out.find(" removed\n"), std::string::npos) << cut.out;
    if (kind == "link") {
        EXPECT_TRUE(Exists(Dir() + "/target"));
    }
    // The old content is already overwritten at this point. The file stays, and the message must
    // say that it now holds an incomplete upload.
    if (kind == "old file") {
        EXPECT_NE(cut.out.find(path + " was there before this run and now holds an incomplete upload\n"),
                  std::string::npos)
            << cut.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FailedUpload,
                         ::testing::Values(UploadTarget{"new file", false}, UploadTarget{"old file", true},
                                           UploadTarget{"link", true}, UploadTarget{"fifo", true},
                                           UploadTarget{"device", true}),
                         [](const auto& info) {
                             std::string name = info.param.what;
                             // Test names may not contain spaces, so "new file" becomes new_file.
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

TEST_F(MediaTest, Down) {
    StartChip(Bootloader());
    WriteFile("file.bin", Noise(70000, 8));
    const auto result = RunUpdate({"down", "file.bin"});
    // All blocks are sent and acknowledged, yet the expected status is that of -1036, which is
    // 244. The tests here tell a completed transfer by the output and the wire instead.
    EXPECT_EQ(result.status, ShellStatus(-1036));
    EXPECT_NE(result.out.find("[update]Transfer size 0x11170B(0MB)\n"), std::string::npos) << result.out;
    EXPECT_TRUE(Commands().empty()) << "no download command";
    // 70000 bytes make two blocks, each with a command, its data and an acknowledgement: six
    // lines, with no download command before them and no status query after.
    EXPECT_EQ(Wire().size(), 6u);
    // "dev" alone selects device 0 but is not down's "devN".
    const auto malformed = RunUpdate({"down", "dev", "file.bin"});
    EXPECT_EQ(malformed.out, "please input dev_no like 'dev0'\n");
    // Anything else after "dev" is refused before down looks at it.
    const auto typo = RunUpdate({"down", "devx", "file.bin"});
    EXPECT_EQ(typo.out, "[update]ERR(L1083):devPara(devx) err\n");
    // A valid dev0 passes both the selection and down's own check, so this run gets as far as
    // opening the file.
    const auto missing = RunUpdate({"down", "dev0", "none.bin"});
    EXPECT_NE(missing.out.find("Open file none.bin failed\nERR:write data to media failed\n"), std::string::npos)
        << missing.out;
}

// Bad images and devices that fail mid-image: a failure status, the right
// message, and never the success line.
struct FailureCase {
    const char* what;
    json faults;
    std::string image;  // "plain", "missing", "empty", "truncated sparse", "bad sparse"
    std::string partition;
    // The code as the program returns it; the test reduces it to an exit status with ShellStatus
    // before comparing.
    int exit_code;
    std::string message;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.what; }

class PartitionFailures : public MediaTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PartitionFailures, Reported) {
    const FailureCase& c = GetParam();
    json profile = Bootloader({{"boot", 1 << 20}});
    profile["faults"] = c.faults;
    StartChip(profile);
    // For the image "missing" none of the lines below creates the file, so this path leads nowhere
    // and opening it fails.
    std::string path = Dir() + "/boot.img";
    // 200000 bytes are three full blocks and a rest of 3392, so a fault can strike with part of
    // the image already written.
    if (c.image == "plain") WriteFile("boot.img", Noise(200000, 9));
    if (c.image == "empty") WriteFile("boot.img", {});
    if (c.image == "truncated sparse" || c.image == "bad sparse") {
        Bytes sparse = ReadFile(Img2simg("boot.simg", SparseFriendly(1, 10)));
        if (c.image == "truncated sparse") sparse.resize(sparse.size() - 100);
        // In the sparse format the file header has 28 bytes, and the total size of a chunk sits 8
        // bytes into the chunk header after it. Flipping the lowest bit makes that size wrong by
        // one.
        if (c.image == "bad sparse") sparse[28 + 8] ^= 1;  // first chunk's size no longer matches
        path = WriteFile("boot.img", sparse);
    }
    const auto result = RunUpdate({"partition", c.partition, path});
    EXPECT_EQ(result.status, ShellStatus(c.exit_code)) << result.out;
    EXPECT_NE(result.out.find(c.message), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("mwrite success"), std::string::npos);
}

// The codes show how far a run got. A missing or empty image stops before the transfer, at -236 or
// -259. An unknown partition comes back as the chip's own text with -302, and a stalled status
// read gives -295. Faults during the blocks end in -309. The truncated sparse image fails later,
// with -323 on a bulk command and not on the data, because each block was accepted as it came.
INSTANTIATE_TEST_SUITE_P(
    Table, PartitionFailures,
    ::testing::Values(
        FailureCase{"missing_image", json::array(), "missing", "boot", -236, "Open file "},
        FailureCase{"empty_image", json::array(), "empty", "boot", -259, "file size 0!!\n"},
        FailureCase{"no_such_partition", json::array(), "plain", "nope", -302,
                    "[update]ERR(L301):cmdret=[failed: no partition nope]\n"},
        FailureCase{"truncated_sparse", json::array(), "truncated sparse", "boot", -323,
                    "[update]ERR(L322):ZrvUsbBulkCmd failed!\n"},
        FailureCase{"malformed_sparse", json::array(), "bad sparse", "boot", -309,
                    "ERR:write data to media failed\n"},
        FailureCase{"chip_leaves_mid_image", json::array({{{"kind", "vanish"}, {"after", 9}}}), "plain", "boot",
                    -309, "ZrvWriteMedia failed\n"},
        FailureCase{"never_acknowledged", json::array({{{"kind", "busy_forever"}, {"request", 0x32}, {"count", -1}}}),
                    "plain", "boot", -309, "ZrvWriteMedia failed\n"},
        FailureCase{"garbage_acknowledgement",
                    json::array({{{"kind", "no_nul"}, {"endpoint", 129}, {"text", "zz"}, {"count", -1}}}), "plain",
                    "boot", -309, "ZrvWriteMedia failed\n"},
        FailureCase{"status_stalls", json::array({{{"kind", "control_stall"}, {"request", 0x31}}}), "plain", "boot",
                    -295, "Read status failed\n"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.what); });

// The media requests alone: result, attempts and wire.
struct RequestCase {
    const char* what;
    // Laid over the plain bootloader profile at the top level, so a key given here replaces the
    // whole entry of that name.
    json profile_extra;
    std::vector<std::string> args;
    std::string out;
    std::vector<std::string> wire_prefix;  // the first wire lines (a block's bytes left out)
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.what; }

class MediaRequests : public MediaTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(MediaRequests, ResultAndWire) {
    const RequestCase& c = GetParam();
    json profile = Bootloader();
    profile.update(c.profile_extra);
    // Eight bytes of data per transfer are enough to recognise a block, and kHead and Ack are cut
    // to that same length. Change one and the other two must follow.
    SetTranscriptDataCap(8);
    StartChip(profile);
    const auto result = Probe(c.args);
    EXPECT_EQ(result.out, c.out);
    std::vector<std::string> wire = Wire();
    ASSERT_GE(wire.size(), c.wire_prefix.size()) << ::testing::PrintToString(wire);
    // Transfers beyond the expected ones are dropped here and not judged. The size check above
    // must come first: on a shorter list resize would add empty lines instead.
    wire.resize(c.wire_prefix.size());
    EXPECT_EQ(wire, c.wire_prefix);
}

// The bytes run 1, 8, 15 and so on, modulo 256. The probe has to send the same pattern, or the
// checksum in the expected command does not match.
Bytes Pattern(size_t length) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    return bytes;
}

const Bytes kBlock = Pattern(65536);
// Depends on kBlock, as kHead does. Constants in one file are initialised from top to bottom, so
// kBlock has to stay above both.
const uint32_t kSum = BlockSum(kBlock.data(), kBlock.size());
const std::string kHead = Hex(Bytes(kBlock.begin(), kBlock.begin() + 8));
// The default sequence 3 is the block number that the table passes to mediawrite; the attempt is
// what changes when a block is sent again.
std::string Cmd(uint32_t attempt, uint32_t sequence = 3) {
    return "ctrl 40 32 1 65535 32 " + MediaCommand(attempt, 65536, sequence, kSum);
}
// The line for a 64-byte reply with its data cut to eight bytes. Shorter text is filled with
// zeros, two digits for each byte: "OK!!" has four bytes, so eight zeros follow. The min keeps the
// copy inside the text.
std::string Ack(const std::string& text) { return "bulk 129 64 " + Hex(Bytes(text.begin(), text.begin() + std::min<size_t>(8, text.size()))) + (text.size() < 8 ? std::string(2 * (8 - text.size()), '0') : ""); }

// A "Continue:32" reply means wait: the acknowledgement is read again and the block is not resent.
// Any other wrong reply repeats command and data with the attempt counted up, 0, 1, 2, and then
// the request gives up with -1. In bare_ok the text is right but only 4 bytes arrive, fewer than
// the 11 of "Continue:32", so it is refused. A short write reports both lengths, 100 bytes being
// 0x64.
INSTANTIATE_TEST_SUITE_P(
    Table, MediaRequests,
    ::testing::Values(
        RequestCase{"accepted_block_3", json::object(), {"mediawrite", "3", "65536"}, "result=0 count=4294967295 address=3\n",
                    {Cmd(0), "bulk 2 65536 " + kHead, Ack("OK!!")}},
        RequestCase{"busy_twice", {{"media_busy", 2}}, {"mediawrite", "3", "65536"}, "result=0 count=4294967295 address=3\n",
                    {Cmd(0), "bulk 2 65536 " + kHead, Ack("Continue:32 writing"), Ack("Continue:32 writing"),
                     Ack("OK!!")}},
        RequestCase{"three_bad_replies",
                    {{"faults", json::array({{{"kind", "wrong_ack"}, {"text", "NO!!"}, {"count", 3}}})}},
                    {"mediawrite", "3", "65536"},
                    "result=-1 count=4294967295 address=3\n",
                    {Cmd(0), "bulk 2 65536 " + kHead, Ack("NO!!"), Cmd(1), "bulk 2 65536 " + kHead, Ack("NO!!"),
                     Cmd(2), "bulk 2 65536 " + kHead, Ack("NO!!")}},
        RequestCase{"bare_ok",
                    {{"faults", json::array({{{"kind", "reply"}, {"endpoint", 129}, {"data", "4f4b2121"}}})}},
                    {"mediawrite", "3", "65536"},
                    "[ZrvUsbRom]Err:return size 4 < strLenBusy 11\nresult=-816 count=4294967295 address=3\n",
                    {Cmd(0), "bulk 2 65536 " + kHead, "bulk 129 4 4f4b2121"}},
        RequestCase{"command_refused",
                    {{"faults", json::array({{{"kind", "control_error"}, {"request", 0x32}}})}},
                    {"mediawrite", "3", "65536"},
                    "[LUSB]IOCTL_WRITE_MEDIA_Handler,value=1,index=ffff,len=32,ret=-32 error_msg=error sending "
                    "control message: Broken pipe\nWrite media command 48 failed\nresult=-6 count=4294967295 address=3\n",
                    {Cmd(0)}},
        RequestCase{"short_bulk_write",
                    {{"faults", json::array({{{"kind", "bulk_short"}, {"endpoint", 2}, {"length", 100}}})}},
                    {"mediawrite", "3", "65536"},
                    "[ZrvUsbRom]Err:Want Write 0x10000, but actual_len 0x64\nresult=-799 count=4294967295 address=3\n",
                    {Cmd(0), "bulk 2 100 " + kHead}},
        // Without an upload the chip answers the command and sends no data:
        // the read runs into its time-out.
        RequestCase{"read_64k", json::object(), {"mediaread", "65536"},
                    "[LUSB]usbReadFile len=65536,ret=-110 error_msg=No error\nusbReadFile failed ret=0\n"
                    "result=-6 count=4294967295 bytes=0000000000000000\n",
                    {"ctrl c0 33 4096 16 16 00000000000000000000000000000000", "bulk 129 -110 "}}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace cli_test
