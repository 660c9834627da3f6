// The sample flows under flows/, packed from their folders and run.
#include <cstdio>
#include <fstream>
#include <string>

#include "crc32.h"
#include "flow_host_fixture.h"

namespace flow_test {
namespace {

class SampleFlow : public FlowHostTest {
protected:
    // The image is written to the path in the configuration folder that belongs to the copied
    // pkgburner, so the run after it needs no image argument. Later RunPkgburner calls in the same
    // test use this image too.
    RunResult PackFolderAndRun(const std::string& flow, const std::vector<std::string>& arguments) {
        const RunResult packed = RunFlowpack(
            {"pack", "--key", key_path_.string(), "-o", image_path_.string(), std::string(FLOWS_DIR) + "/" + flow});
        EXPECT_EQ(packed.status, 0) << packed.err;
        return RunPkgburner(arguments);
    }
};

TEST_F(SampleFlow, HelloGreetsAndFindsItsFileIntact) {
    const RunResult run = PackFolderAndRun("hello", {"Zorvane"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Hello, Zorvane!\nhello.txt intact\n");
    // Searching at position 0 only and comparing with 0 makes this a prefix test. The text after
    // "host built " is left open.
    EXPECT_EQ(run.err.rfind("MSG[TLS]Unpacking0...\nMSG[TLS]hello flow, host built ", 0), 0u) << run.err;
}

TEST_F(SampleFlow, ChecksumGivesTheStatusOfTheComparison) {
    const fs::path file = root_ / "firmware.bin";
    std::string data(5000, '\0');
    // A changing pattern, so that a region read from the wrong place gives a different CRC. The
    // region at 100 with 50 bytes, for example, holds the values 100 to 149.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
    WriteFile(file, data);
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    // Without a region the flow starts at byte 4 and goes to the end of the file: 5000 - 4 = 4996
    // bytes. The expected value is passed once in decimal and once in hex, so both notations are
    // tested.
    const std::string from4 = std::to_string(calc_buf_crc(bytes + 4, 4996));
    char region_hex[16];
    std::snprintf(region_hex, sizeof region_hex, "0x%08x", calc_buf_crc(bytes + 100, 50));
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string out;
    };
    char from4_hex[16];
    std::snprintf(from4_hex, sizeof from4_hex, "0x%08x", calc_buf_crc(bytes + 4, 4996));
    // Status 207 stands for a mismatch, an unreadable file and a missing expected value alike;
    // only the output tells them apart. On a mismatch the CRC actually found is still printed.
    const Case cases[] = {
        {{file.string(), from4}, 0, file.string() + ": crc " + from4_hex + "\n"},
        {{file.string(), region_hex, "100", "50"}, 0, file.string() + ": crc " + region_hex + "\n"},
        {{file.string(), "12345"}, 207, file.string() + ": crc " + from4_hex + "\n"},
        {{(root_ / "none.bin").string(), "1"}, 207, (root_ / "none.bin").string() + ": no crc (unreadable file or region)\n"},
        {{file.string()}, 207, ""},
    };
    // Called for the packing; the result of its run without arguments is not used. The cases below
    // then share the one image.
    PackFolderAndRun("checksum", {});
    for (const Case& c : cases) {
        const RunResult run = RunPkgburner(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.arguments.size() << run.err;
        EXPECT_EQ(run.out, c.out);
    }
}

// A sparse file of 4 GiB + 16 bytes: offsets and sizes past 32 bits reach the
// flow whole, so a region at the end matches its own bytes and a size that
// 32 bits would cut to 16 is refused instead of matching zeros.
TEST_F(SampleFlow, ChecksumPastFourGiBUsesTheRightBytes) {
    const fs::path file = root_ / "large.bin";
    const std::string tail = "end of the image";
    {
        std::ofstream out(file, std::ios::binary);
        // Seeking past the end and then writing leaves a hole that reads as zeros and takes hardly
        // any disk space. The 64-bit one is needed because shifting a 32-bit int by 32 is
        // undefined.
        out.seekp(int64_t{1} << 32);
        out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
        ASSERT_TRUE(out.good());
    }
    char tail_hex[16];
    std::snprintf(tail_hex, sizeof tail_hex, "0x%08x",
                  calc_buf_crc(reinterpret_cast<const uint8_t*>(tail.data()), tail.size()));
    const std::vector<uint8_t> zeros(16, 0);
    char zeros_hex[16];
    std::snprintf(zeros_hex, sizeof zeros_hex, "0x%08x", calc_buf_crc(zeros.data(), zeros.size()));

    PackFolderAndRun("checksum", {});
    // The offset is 2^32. Cut to 32 bits it would become 0, and the flow would read zeros from the
    // hole instead of the tail.
    const RunResult at_end = RunPkgburner({file.string(), tail_hex, "4294967296", "16"});
    EXPECT_EQ(at_end.status, 0) << at_end.err;
    EXPECT_EQ(at_end.out, file.string() + ": crc " + tail_hex + "\n");

    // From offset 4 the file has 4294967312 - 4 = 4294967308 bytes left, so the requested size is
    // four too large. The expected CRC is that of 16 zeros, so a shortened size would give status
    // 0 and be noticed.
    const RunResult cut = RunPkgburner({file.string(), zeros_hex, "4", "4294967312"});
    EXPECT_EQ(cut.status, 207) << cut.err;
    EXPECT_EQ(cut.out, file.string() + ": no crc (unreadable file or region)\n");
    EXPECT_NE(cut.err.find("checkSz 4294967312 > max 4294967308\n"), std::string::npos) << cut.err;
}

}  // namespace
}  // namespace flow_test
