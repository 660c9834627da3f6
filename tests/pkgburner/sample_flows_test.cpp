// The sample flows under flows/, packed from their folders and run.
#include <cstdio>
#include <string>

#include "crc32.h"
#include "flow_host_fixture.h"

namespace flow_test {
namespace {

class SampleFlow : public FlowHostTest {
protected:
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
    EXPECT_EQ(run.err.rfind("MSG[TLS]Unpacking0...\nMSG[TLS]hello flow, host built ", 0), 0u) << run.err;
}

TEST_F(SampleFlow, ChecksumGivesTheStatusOfTheComparison) {
    const fs::path file = root_ / "firmware.bin";
    std::string data(5000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
    WriteFile(file, data);
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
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
    const Case cases[] = {
        {{file.string(), from4}, 0, file.string() + ": crc " + from4_hex + "\n"},
        {{file.string(), region_hex, "100", "50"}, 0, file.string() + ": crc " + region_hex + "\n"},
        {{file.string(), "12345"}, 207, file.string() + ": crc " + from4_hex + "\n"},
        {{(root_ / "none.bin").string(), "1"}, 207, (root_ / "none.bin").string() + ": no crc (unreadable file or region)\n"},
        {{file.string()}, 207, ""},
    };
    PackFolderAndRun("checksum", {});
    for (const Case& c : cases) {
        const RunResult run = RunPkgburner(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.arguments.size() << run.err;
        EXPECT_EQ(run.out, c.out);
    }
}

}  // namespace
}  // namespace flow_test
