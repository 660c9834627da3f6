// pkgburner and flowpack with the image MAC: which key file requires it, and
// images changed by someone without the MAC key (the CRC fixed up, as anyone
// can) refused before anything is installed or run.
#include <functional>
#include <regex>
#include <string>

#include "flow_host_fixture.h"
#include "res_image.h"
#include "test_capture.h"

namespace flow_test {
namespace {

constexpr char kOtherMacKeyHex[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr char kFlowRan[] = "MSG[FLOW]flow ran\n";
constexpr char kNoMac[] = "res image has no MAC, but the key file holds a mac key: refused\n";
constexpr char kMismatch[] = "res image MAC mismatch (image changed, or another mac key): refused\n";

class ImageMac : public FlowHostTest {
protected:
    // The key file of the next pack or run; no MAC key when `mac_hex` is empty.
    void UseKeyFile(const std::string& mac_hex) {
        if (!mac_hex.empty()) test_capture::RegisterKey(mac_hex);
        WriteFile(key_path_, mac_hex.empty() ? TestKeyFileText() : TestKeyFileText(mac_hex));
        fs::permissions(key_path_, fs::perms::owner_read | fs::perms::owner_write);
    }
    std::vector<uint8_t> PackTestFlow() {
        return PackFlow(std::string("c_dbgMsg('MSG[FLOW]', io.open((...).unpackDir .. 'data.bin') and 'flow ran\\n' or "
                                    "'no data.bin\\n') return true"),
                        {{"data.bin", "payload"}});
    }
    // Runs pkgburner and flowpack list on the current image: either both take
    // it (the flow runs, its file is unpacked) or both refuse it with
    // `message` and the installer's `result`, nothing unpacked.
    void ExpectOutcome(const std::string& what, const std::string& message, int result) {
        const RunResult run = RunPkgburner({});
        const RunResult listed = RunFlowpack({"list", "--key", key_path_.string(), image_path_.string()});
        ASSERT_EQ(run.unpack_dirs.size(), 1u) << what;
        if (result == 0) {
            EXPECT_EQ(run.status, 0) << what << ": " << run.err;
            EXPECT_NE(run.err.find(kFlowRan), std::string::npos) << what << ": " << run.err;
            EXPECT_FALSE(fs::exists(run.unpack_dirs[0])) << what;
            EXPECT_EQ(listed.status, 0) << what << ": " << listed.err;
            return;
        }
        EXPECT_EQ(run.status, 1) << what;
        EXPECT_NE(run.err.find(message), std::string::npos) << what << ": " << run.err;
        EXPECT_NE(run.err.find("Fail in decrypt and load buf as lua, ret " + std::to_string(result) + "\n"),
                  std::string::npos)
            << what << ": " << run.err;
        EXPECT_EQ(run.err.find(kFlowRan), std::string::npos) << what;
        EXPECT_FALSE(fs::exists(run.unpack_dirs[0])) << what;
        EXPECT_EQ(listed.status, 1) << what;
        EXPECT_NE(listed.err.find(message), std::string::npos) << what << ": " << listed.err;
        EXPECT_EQ(listed.out, "") << what;
    }
};

TEST_F(ImageMac, TheKeyFileDecidesWhetherAMacIsRequired) {
    struct Case {
        const char* what;
        std::string packed_with;  // MAC key of flowpack's key file, or none
        std::string run_with;     // MAC key of pkgburner's key file, or none
        std::string message;
        int result;
    };
    const Case cases[] = {
        {"old key file, old image", "", "", "", 0},
        {"image without a MAC, key file with a MAC key", "", kMacKeyHex, kNoMac, -75},
        {"image with a MAC, key file without a MAC key", kMacKeyHex, "", "", 0},
        {"image with a MAC, same MAC key", kMacKeyHex, kMacKeyHex, "", 0},
        {"image with a MAC, another MAC key", kMacKeyHex, kOtherMacKeyHex, kMismatch, -76},
    };
    for (const Case& c : cases) {
        UseKeyFile(c.packed_with);
        const std::vector<uint8_t> image = PackTestFlow();
        EXPECT_EQ(res_image::has_mac_tag(image.data()), !c.packed_with.empty()) << c.what;
        UseKeyFile(c.run_with);
        ExpectOutcome(c.what, c.message, c.result);
    }
}

TEST_F(ImageMac, ListSaysWhetherTheMacWasChecked) {
    UseKeyFile(kMacKeyHex);
    const RunResult packed = RunFlowpack({"pack", "--key", key_path_.string(), "-o", image_path_.string(),
                                          FLOWS_DIR "/hello/pkgburner.lua"});
    EXPECT_EQ(packed.status, 0) << packed.err;
    EXPECT_NE(packed.out.find(" with its MAC written to "), std::string::npos) << packed.out;
    RunResult listed = RunFlowpack({"list", "--key", key_path_.string(), image_path_.string()});
    EXPECT_NE(listed.out.find(", MAC verified\n"), std::string::npos) << listed.out;
    UseKeyFile("");
    listed = RunFlowpack({"list", "--key", key_path_.string(), image_path_.string()});
    EXPECT_NE(listed.out.find(", MAC not checked (no mac= in the key file)\n"), std::string::npos) << listed.out;
}

TEST_F(ImageMac, KeygenAddsAMacKeyThatPackAndPkgburnerUse) {
    fs::remove(key_path_);
    const RunResult made = RunFlowpack({"keygen", "--mac", key_path_.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out, "flowpack: new key and MAC key written to " + key_path_.string() + "\n");
    const std::string text = ReadFile(key_path_);
    EXPECT_TRUE(std::regex_match(text, std::regex("(#[^\n]*\n)*key=[0-9a-f]{32}\niv=[0-9a-f]{32}\nmac=[0-9a-f]{64}\n")))
        << "key file of " << text.size() << " bytes";
    EXPECT_TRUE(res_image::has_mac_tag(PackTestFlow().data()));
    ExpectOutcome("keygen --mac", "", 0);
}

TEST_F(ImageMac, ChangedImageWithItsCrcFixedIsRefused) {
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> edit;  // on the plain image; the CRC is stored again
        std::string message;
        int result;
    };
    const Case cases[] = {
        {"item_count lowered", [](auto& plain) { SetLe32(plain, res_image::kItemCountOffset, 1); }, kMismatch, -76},
        {"reserved byte 4", [](auto& plain) { plain[4] ^= 0x40; }, kMismatch, -76},
        {"MAC byte", [](auto& plain) { plain[res_image::kMacOffset + 5] ^= 0x01; }, kMismatch, -76},
        {"MAC tag", [](auto& plain) { plain[res_image::kMacTagOffset] ^= 0x01; }, kNoMac, -75},
        {"item name", [](auto& plain) { SetItemName(plain, 1, "data.bim"); }, kMismatch, -76},
        {"flow source", [](auto& plain) { plain[GetLe32(plain, ItemOffset(0) + 12) + 14] ^= 0x20; }, kMismatch,
         -76},
    };
    UseKeyFile(kMacKeyHex);
    const std::vector<uint8_t> made = PackTestFlow();
    for (const Case& c : cases) {
        std::vector<uint8_t> plain = Unseal(made);
        c.edit(plain);
        WriteImage(Reseal(plain));
        ExpectOutcome(c.what, c.message, c.result);
    }
    // What the MAC stops: without a MAC key, the same kind of change passes.
    std::vector<uint8_t> plain = Unseal(made);
    SetLe32(plain, res_image::kItemCountOffset, 1);
    WriteImage(Reseal(plain));
    UseKeyFile("");
    const RunResult run = RunPkgburner({});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("MSG[FLOW]no data.bin\n"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace flow_test
