// pkgburner end to end with damaged, truncated, oversized, wrongly keyed and
// hostile images: status 1, the messages of the failing check, and no unpack
// folder left (what was installed before a failing item: Installer tests).
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>

#include "build_tree.h"
#include "flow_host_fixture.h"
#include "res_image.h"

namespace flow_test {
namespace {

constexpr char kUnpackFailed[] = "error: FAil unpack firmware\n\n";
constexpr std::size_t kImgSizeField = res_image::kImgSizeOffset;
constexpr std::size_t kCountField = res_image::kItemCountOffset;

// A name below /tmp that no other run uses, for names that try to leave the
// unpack folder.
std::string EscapeName(const char* prefix) {
    static int counter = 0;
    return std::string(prefix) + "esc" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

struct Image {
    std::vector<uint8_t> stored;
    // Changes the decrypted form and seals it again (a correct CRC).
    void EditPlain(const std::function<void(std::vector<uint8_t>&)>& edit) {
        std::vector<uint8_t> plain = Unseal(stored);
        edit(plain);
        stored = Reseal(plain);
    }
    int32_t ImgSize() const { return static_cast<int32_t>(GetLe32(stored, kImgSizeField)); }
};

struct FailureCase {
    const char* name;
    std::function<void(Image&)> damage;
    std::string message;  // regex found in stderr, after the error tag
    int result;           // what the installer (or the reader) returned
    bool read_failure = false;
    std::string escape_target = {};  // must not exist after the run
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class DamagedImage : public FlowHostTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DamagedImage, FailsWithItsMessageAndInstallsNothing) {
    const FailureCase& c = GetParam();
    // Entry module first, then two file items; data.bin is sized so that the
    // encrypted area ends in fill bytes.
    Image image{PackFlow("return true", {{"data.bin", std::string(37, 'd')}, {"tail.txt", "t"}})};
    ASSERT_NE((image.ImgSize() - res_image::kHeaderSize) % res_image::kCipherBlock, 0);
    c.damage(image);
    WriteImage(image.stored);

    const RunResult run = RunPkgburner({});
    EXPECT_EQ(run.status, 1);
    const std::string tag = "ERR\\[TLS\\]f\\(zrv_load_lua_flow\\.cpp\\)L[0-9]+:";
    EXPECT_TRUE(std::regex_search(run.err, std::regex(tag + c.message))) << run.err;
    const std::string outcome =
        c.read_failure ? "Fail save res to buf, path\\[" + image_path_.string() + "\\], ret " + std::to_string(c.result)
                       : "Fail in decrypt and load buf as lua, ret " + std::to_string(c.result);
    EXPECT_TRUE(std::regex_search(run.err, std::regex(tag + outcome + "\n"))) << run.err;
    EXPECT_TRUE(run.err.size() >= sizeof kUnpackFailed &&
                run.err.compare(run.err.size() - (sizeof kUnpackFailed - 1), std::string::npos, kUnpackFailed) == 0)
        << run.err;
    ASSERT_EQ(run.unpack_dirs.size(), 1u);
    EXPECT_FALSE(fs::exists(run.unpack_dirs[0]));
    if (!c.escape_target.empty()) {
        EXPECT_FALSE(fs::exists(c.escape_target)) << c.escape_target;
    }
}

void SetItemField(std::vector<uint8_t>& plain, int index, std::size_t field, uint32_t value) {
    SetLe32(plain, ItemOffset(index) + field, value);
}

std::vector<FailureCase> Cases() {
    std::vector<FailureCase> cases = {
        {"empty_file", [](Image& i) { i.stored.clear(); }, "Fail in get_filesize .*flowpack\\.zrv\n", -132, true},
        {"shorter_than_header", [](Image& i) { i.stored.resize(40); }, "res buf sz 0x28 < header sz 0x40\n", -63},
        {"wrong_magic", [](Image& i) { i.stored[12] ^= 0x20; }, "Err lua img magic\n", -62},
        {"img_size_past_file",
         [](Image& i) { SetLe32(i.stored, kImgSizeField, static_cast<uint32_t>(i.stored.size() + 1)); },
         "res format img sz 0x[0-9a-f]+ > bufSz 0x[0-9a-f]+\n", -66},
        {"img_size_below_header", [](Image& i) { SetLe32(i.stored, kImgSizeField, 63); },
         "res format img sz 0x3f < header sz 0x40\n", -67},
        {"img_size_negative", [](Image& i) { SetLe32(i.stored, kImgSizeField, 0x80000000u); },
         "res format img sz 0x80000000 < header sz 0x40\n", -67},
        {"fill_cut_off", [](Image& i) { i.stored.resize(static_cast<std::size_t>(i.ImgSize())); },
         "res encrypted area 0x[0-9a-f]+ past bufSz 0x[0-9a-f]+\n", -68},
        {"crc_field_changed", [](Image& i) { i.stored[1] ^= 0x01; },
         "crc err, ori 0x[0-9a-f ]{8} != gen 0x[0-9a-f ]{8}\n", -74},
        {"reserved_header_changed", [](Image& i) { i.stored[40] ^= 0x80; }, "crc err", -74},
        {"item_count_changed", [](Image& i) { SetLe32(i.stored, kCountField, 2); }, "crc err", -74},
        {"encrypted_byte_changed", [](Image& i) { i.stored[res_image::kHeaderSize + 70] ^= 0x04; }, "crc err",
         -74},
        {"table_past_img_size",
         [](Image& i) { i.EditPlain([](auto& p) { SetLe32(p, kCountField, 1000); }); },
         "res item table of 1000 items past img sz 0x[0-9a-f]+\n", -78},
        {"table_count_huge",
         [](Image& i) { i.EditPlain([](auto& p) { SetLe32(p, kCountField, 0x7fffffff); }); },
         "res item table of 2147483647 items past img sz", -78},
        {"name_without_nul",
         [](Image& i) { i.EditPlain([](auto& p) { SetItemName(p, 1, std::string(32, 'N')); }); },
         "res item\\[1\\] name has no end within 32 bytes\n", -82},
        {"negative_data_size",
         [](Image& i) { i.EditPlain([](auto& p) { SetItemField(p, 1, res_image::kDataSizeOffset, 0xffffffffu); }); },
         "res item\\[1\\] data\\.bin data sz -1 < 0\n", -86},
        {"data_past_img_size",
         [](Image& i) {
             const uint32_t end = static_cast<uint32_t>(i.ImgSize());
             i.EditPlain([end](auto& p) {
                 SetItemField(p, 2, res_image::kDataOffsetOffset, end - 1);
                 SetItemField(p, 2, res_image::kDataSizeOffset, 2);
             });
         },
         "res item\\[2\\] tail\\.txt data 0x[0-9a-f]+\\+0x2 past img sz", -90},
        {"data_offset_wraps",
         [](Image& i) {
             i.EditPlain([](auto& p) {
                 SetItemField(p, 1, res_image::kDataOffsetOffset, 0xfffffff0u);
                 SetItemField(p, 1, res_image::kDataSizeOffset, 0x20);
             });
         },
         "res item\\[1\\] data\\.bin data 0xfffffff0\\+0x20 past img sz", -90},
    };
    // Names that would leave the unpack folder, on the second item: the entry
    // module before it must not be installed either.
    for (const char* prefix : {"/tmp/", "../", "x/../../"}) {
        const std::string name = EscapeName(prefix);
        std::string target = name;
        if (name.rfind("/tmp/", 0) != 0) target = "/tmp/" + name.substr(name.rfind('/') + 1);
        cases.push_back({prefix[0] == '/' ? "absolute_name" : prefix[0] == '.' ? "dotdot_name" : "dotdot_inside_name",
                         [name](Image& i) { i.EditPlain([&](auto& p) { SetItemName(p, 1, name); }); },
                         "res item\\[1\\] .*esc[0-9_]+ leaves the unpack dir\n", -94, false, target});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Checks, DamagedImage, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FlowHostTest, WrongKeyFailsTheCrcAndInstallsNothing) {
    PackFlow("return true", {{"data.bin", "d"}});
    WriteFile(key_path_, "key=000102030405060708090a0b0c0d0e0f\niv=000102030405060708090a0b0c0d0e0f\n");
    const RunResult run = RunPkgburner({});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("crc err, ori 0x"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Fail in decrypt and load buf as lua, ret -74\n"), std::string::npos) << run.err;
    ASSERT_EQ(run.unpack_dirs.size(), 1u);
    EXPECT_FALSE(fs::exists(run.unpack_dirs[0]));
    EXPECT_EQ(run.err.find("000102030405"), std::string::npos) << "key material in the output";
}

// An image made with another key says so in words, on the line after the
// CRC's (which stays as it is), from pkgburner and from flowpack list alike.
TEST_F(FlowHostTest, WrongKeyIsNamedAfterTheCrcLine) {
    PackFlow("return true", {{"data.bin", "d"}});
    WriteFile(key_path_, "key=000102030405060708090a0b0c0d0e0f\niv=000102030405060708090a0b0c0d0e0f\n");
    const std::regex lines(
        "ERR\\[TLS\\]f\\(zrv_load_lua_flow\\.cpp\\)L[0-9]+:crc err, ori 0x[0-9a-f ]{8} != gen 0x[0-9a-f ]{8}\n"
        "ERR\\[TLS\\]f\\(zrv_load_lua_flow\\.cpp\\)L[0-9]+:the image does not decrypt to a valid image with this key "
        "\\(wrong key or damaged image\\)\n");
    const RunResult run = RunPkgburner({});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(std::regex_search(run.err, lines)) << run.err;
    const RunResult listed = RunFlowpack({"list", "--key", key_path_.string(), image_path_.string()});
    EXPECT_EQ(listed.status, 1);
    EXPECT_TRUE(std::regex_search(listed.err, lines)) << listed.err;
}

TEST_F(FlowHostTest, UnreadableResourceFailsWithoutReading) {
    PackFlow("return true");
    const RunResult run = RunPkgburner({}, {{"ZRV_SPY_FOPEN_FAIL", image_path_.string()}});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(std::regex_search(run.err, std::regex("Fail open file " + image_path_.string() + "\n")));
    EXPECT_NE(run.err.find("ret -140\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(kUnpackFailed), std::string::npos) << run.err;
}

TEST_F(FlowHostTest, ResourceOf2GiBOrMoreIsRefusedBeforeReading) {
    PackFlow("return true");
    // Sparse: no disk space is used and nothing is read.
    ASSERT_EQ(truncate(image_path_.c_str(), int64_t{1} << 31), 0);
    const RunResult run = RunPkgburner({});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("sz 0x80000000 too large\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("ret -134\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(kUnpackFailed), std::string::npos) << run.err;
}

TEST_F(FlowHostTest, ResourceFileIsNotHeldInMemory) {
    PackFlow("local f = io.open((...).unpackDir .. 'data.bin', 'rb') return f:seek('end') == 100000",
             {{"data.bin", std::string(100000, 'd')}});
    // Sparse, just below the 2 GiB limit: the bytes after the image are
    // ignored, and the image is read through a small buffer, so the run fits
    // an address space far smaller than the file.
    ASSERT_EQ(truncate(image_path_.c_str(), (int64_t{1} << 31) - 64), 0);
    // The sanitizer's allocator cannot live under an address-space limit.
    if (!test_build_tree::ProgramsSanitized()) child_address_space_limit_ = uint64_t{1} << 30;
    const RunResult run = RunPkgburner({});
    EXPECT_EQ(run.status, 0) << run.err;
}

// The image is read twice; one that changes after the first reading passed
// is refused by the second, and nothing of it is installed.
TEST_F(FlowHostTest, ImageChangedBetweenTheTwoReadingsInstallsNothing) {
    PackFlow("return true", {{"data.bin", std::string(300000, 'd')}, {"tail.txt", "t"}});
    const RunResult run = RunPkgburner({}, {{"ZRV_SPY_CHANGE_BETWEEN_READS", image_path_.string()}});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("crc err, ori 0x"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Fail in decrypt and load buf as lua, ret -74\n"), std::string::npos) << run.err;
    ASSERT_EQ(run.unpack_dirs.size(), 1u);
    EXPECT_FALSE(fs::exists(run.unpack_dirs[0]));
}

TEST_F(FlowHostTest, FileThatShrinksBeforeItIsReadIsAShortRead) {
    PackFlow("return true");
    const RunResult run = RunPkgburner({}, {{"ZRV_SPY_SHRINK_ON_OPEN", image_path_.string()}});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(":Fail in read file " + image_path_.string() + "\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("ret -142\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(kUnpackFailed), std::string::npos) << run.err;
    ASSERT_EQ(run.unpack_dirs.size(), 1u);
    EXPECT_FALSE(fs::exists(run.unpack_dirs[0]));
}

TEST_F(FlowHostTest, FileItemIntoAMissingFolderStopsTheInstall) {
    Image image{PackFlow("return true", {{"data.bin", "first"}, {"tail.txt", "t"}, {"after.txt", "a"}})};
    image.EditPlain([](auto& p) { SetItemName(p, 2, "nodir/tail.txt"); });
    WriteImage(image.stored);
    const RunResult run = RunPkgburner({});
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(run.unpack_dirs.size(), 1u);
    const std::string target = run.unpack_dirs[0] + "nodir/tail.txt";
    EXPECT_NE(run.err.find("fail in open" + target + "\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(":Fail save buf as " + target + "\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("ret -106\n"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(run.unpack_dirs[0]));
}

TEST_F(FlowHostTest, LuaSyntaxErrorStopsTheInstall) {
    // flowpack refuses such a module: it is packed as a file and renamed.
    std::vector<uint8_t> plain = Unseal(
        PackImage({{"data.bin", "d"}, {"bad.txt", "return +"}, {"after.txt", "a"}, {"pkgburner.lua", "return true"}}));
    SetItemName(plain, 1, "bad.lua");
    WriteImage(Reseal(plain));
    const RunResult run = RunPkgburner({});
    EXPECT_EQ(run.status, 1);
    const std::regex expected(
        "ERR\\[TLS\\]f\\(zrv_load_lua_flow\\.cpp\\)L[0-9]+:err\\(3\\) while load item\\[bad\\]\n"
        "MSG\\[TLS\\]\\[string \"bad\"\\]:1: unexpected symbol near '\\+'"
        "ERR\\[TLS\\]f\\(zrv_load_lua_flow\\.cpp\\)L[0-9]+:Fail in decrypt and load buf as lua, ret 3\n");
    EXPECT_TRUE(std::regex_search(run.err, expected)) << run.err;
    EXPECT_NE(run.err.find(kUnpackFailed), std::string::npos);
    ASSERT_EQ(run.unpack_dirs.size(), 1u);
    EXPECT_FALSE(fs::exists(run.unpack_dirs[0]));
}

}  // namespace
}  // namespace flow_test
