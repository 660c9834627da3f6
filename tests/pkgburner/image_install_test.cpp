// The image installer in process: item kinds, module names, which item wins,
// and what is skipped when there is nowhere to install it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "flow_key.h"
#include "image_sign.h"
#include "res_image.h"
#include "zrv_load_lua_flow.h"
#include "temp_folder_test.h"

namespace {

namespace fs = std::filesystem;

// Copies by the string's length and not up to a zero byte, which lets PrecompiledChunksLoad pass
// bytecode through it.
res_image::item_input Item(const std::string& name, const std::string& data) {
    return {name, std::vector<uint8_t>(data.begin(), data.end())};
}

TEST(ImageNames, ModuleNamesAndKinds) {
    struct Case {
        const char* name;
        res_image::item_kind kind;
        const char* module;
    };
    using res_image::item_kind;
    // The cases fix three rules. Both suffixes can come off one name, in either order, as in
    // a.lua.zrv and a.zrv.lua, while other dots stay. The comparison is case-sensitive, so
    // boot.LUA is a plain file. A module name is also derived for plain files: boot.luac gives
    // boot although it is not installed as a module.
    const Case cases[] = {
        {"main.lua", item_kind::lua_module, "main"},   {"a.lua.zrv", item_kind::lua_module, "a"},
        {"a.b.lua", item_kind::lua_module, "a.b"},     {"x.zrv", item_kind::lua_module, "x"},
        {"a.zrv.lua", item_kind::lua_module, "a"},     {"boot.LUA", item_kind::file, "boot.LUA"},
        {"boot.luac", item_kind::file, "boot"},        {"boot", item_kind::file, "boot"},
        {"dir/tool.lua", item_kind::lua_module, "dir/tool"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(res_image::kind_of(c.name), c.kind) << c.name;
        EXPECT_EQ(res_image::module_name_of(c.name), c.module) << c.name;
    }
}

TEST(ImageNames, ContainedPaths) {
    // Two dots count only when they make up a whole path component, so a..b, ..a and ..b are
    // ordinary names.
    for (const char* name : {"boot", "sub/boot", "a..b", "..a", "a/..b/c", "./x", ""}) {
        EXPECT_TRUE(res_image::is_contained_path(name)) << name;
    }
    // The decision rests on the text of the path alone. sub/../x is refused although it would end
    // up inside the folder, because a .. component is not resolved against the names before it.
    for (const char* name : {"/etc/passwd", "..", "../x", "a/../../x", "a/..", "sub/../x", "/"}) {
        EXPECT_FALSE(res_image::is_contained_path(name)) << name;
    }
}

class Installer : public TempFolderTest {
protected:
    Installer() : TempFolderTest("install-test") {}

    void SetUp() override {
        TempFolderTest::SetUp();
        unpack_ = folder_.string() + "/";
        for (int i = 0; i < 16; ++i) {
            // Fills the global key and IV that both Sealed and the installer use. Sealed must
            // therefore be called after SetUp, and a test that changed them in between would get
            // an image the installer cannot read.
            keyCbc[i] = static_cast<uint8_t>(0xA0 + i);
            iv[i] = static_cast<uint8_t>(i * 3);
        }
        L_ = luaL_newstate();
        luaL_openlibs(L_);
    }
    void TearDown() override {
        lua_close(L_);
        TempFolderTest::TearDown();
    }

    // Layout comes first because seal works on the finished plain image. No MAC key is passed, so
    // these images carry no MAC.
    std::vector<uint8_t> Sealed(const std::vector<res_image::item_input>& items) {
        std::vector<uint8_t> image = res_image::layout(items);
        res_image::seal(image, keyCbc, iv);
        return image;
    }

    // Takes a copy, since the installer receives a writable pointer and some tests install the
    // same image twice. The two flags replace the Lua state or the folder with null, which is how
    // a caller says that there is nowhere to put modules or files.
    int Install(std::vector<uint8_t> image, bool with_state = true, bool with_folder = true) {
        return lua_item_decrypt_and_load(image.data(), static_cast<int32_t>(image.size()), with_state ? L_ : nullptr,
                                         with_folder ? unpack_.c_str() : nullptr);
    }

    std::vector<std::string> PreloadNames() {
        lua_getglobal(L_, "package");
        lua_getfield(L_, -1, "preload");
        std::vector<std::string> names;
        lua_pushnil(L_);
        // lua_next needs the previous key on top of the stack, so only the value is popped in each
        // round. Reading the key as a string is harmless here because the keys are strings
        // already; a number would be converted in place and upset the traversal.
        while (lua_next(L_, -2) != 0) {
            names.emplace_back(lua_tostring(L_, -2));
            lua_pop(L_, 1);
        }
        lua_settop(L_, 0);
        // Lua gives no order for table keys, so the names are sorted to make them comparable.
        // Files does the same for directory entries, whose order is also unspecified.
        std::sort(names.begin(), names.end());
        return names;
    }

    std::vector<std::string> Files() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Runs Lua source and returns the value it leaves as a string.
    std::string Eval(const std::string& source) {
        EXPECT_EQ(luaL_dostring(L_, source.c_str()), LUA_OK) << lua_tostring(L_, -1);
        std::size_t length = 0;
        const char* text = lua_tolstring(L_, -1, &length);
        // The copy is made before the stack is cleared, because Lua may free the text once its
        // value is gone. Using the length keeps zero bytes, which string.dump output can contain.
        std::string value = text != nullptr ? std::string(text, length) : "(none)";
        lua_settop(L_, 0);
        return value;
    }

    std::string unpack_;
    lua_State* L_ = nullptr;
};

// One image with each kind of name. The three boot items differ only in suffix and case and must
// end up as separate files, none of them among the modules.
TEST_F(Installer, InstallsModulesAndFilesByExtension) {
    const auto image = Sealed({Item("main.lua", "return 'main'"), Item("a.lua.zrv", "return 'a'"),
                               Item("a.b.lua", "return 'a.b'"), Item("boot.LUA", "B1"), Item("boot.luac", "B2"),
                               Item("boot", "B3"), Item("empty.lua", "")});
    ASSERT_EQ(Install(image), 0);
    EXPECT_EQ(PreloadNames(), (std::vector<std::string>{"a", "a.b", "empty", "main"}));
    EXPECT_EQ(Files(), (std::vector<std::string>{"boot", "boot.LUA", "boot.luac"}));
    EXPECT_EQ(Eval("return require('a') .. require('a.b') .. require('main')"), "aa.bmain");
    // A zero-length module loads and returns nothing.
    EXPECT_EQ(Eval("return select('#', package.preload.empty())"), "0");
    std::ifstream in(folder_ / "boot.luac");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "B2");
}

// Both names reduce to the module a, so the second install replaces the entry the first one made
// in package.preload. The order of the items in the image decides.
TEST_F(Installer, LaterItemOfTheSameModuleWins) {
    ASSERT_EQ(Install(Sealed({Item("a.lua", "return 'first'"), Item("a.zrv", "return 'second'")})), 0);
    EXPECT_EQ(Eval("return package.preload.a()"), "second");
}

TEST_F(Installer, PrecompiledChunksLoad) {
    // The dump comes from the same Lua library that later loads it, so the bytecode format
    // matches.
    const std::string dumped = Eval("return string.dump(function() return 'from bytecode' end)");
    ASSERT_EQ(Install(Sealed({Item("pre.lua", dumped)})), 0);
    EXPECT_EQ(Eval("return package.preload.pre()"), "from bytecode");
}

// Missing targets are no error: both installs return 0 and handle the other kind of item as usual.
TEST_F(Installer, SkipsWhatHasNowhereToGo) {
    const auto image = Sealed({Item("m.lua", "return 1"), Item("f.bin", "data")});
    ASSERT_EQ(Install(image, false, true), 0);
    EXPECT_EQ(Files(), std::vector<std::string>{"f.bin"});
    // Removes the result of the first install, so that an empty folder at the end proves that the
    // second one wrote no file.
    fs::remove(folder_ / "f.bin");
    ASSERT_EQ(Install(image, true, false), 0);
    EXPECT_EQ(PreloadNames(), std::vector<std::string>{"m"});
    EXPECT_TRUE(Files().empty());
}

TEST_F(Installer, EmptyOrNegativeItemCountInstallsNothing) {
    for (int32_t count : {0, -1, INT32_MIN}) {
        std::vector<uint8_t> image = res_image::layout({});
        // The count is set between layout and seal, so the checks stored by seal fit the changed
        // header and the reader gets as far as the count. Converting to unsigned keeps the bits:
        // -1 is stored as ff ff ff ff.
        res_image::store_le32(image.data() + res_image::kItemCountOffset, static_cast<uint32_t>(count));
        res_image::seal(image, keyCbc, iv);
        EXPECT_EQ(Install(image), 0) << count;
    }
    EXPECT_TRUE(PreloadNames().empty());
    EXPECT_TRUE(Files().empty());
}

// A failing item stops the install: the items before it are installed, the
// ones after it are not.
TEST_F(Installer, FailingItemStopsTheInstall) {
    // The syntax error appears during the install, which shows that a module is compiled at that
    // point and not on its first require. The file written before it stays, as nothing is rolled
    // back.
    EXPECT_EQ(Install(Sealed({Item("data.bin", "d"), Item("bad.lua", "return +"), Item("after.txt", "a"),
                              Item("late.lua", "return 1")})),
              LUA_ERRSYNTAX);
    EXPECT_EQ(Files(), std::vector<std::string>{"data.bin"});
    EXPECT_TRUE(PreloadNames().empty());
    fs::remove(folder_ / "data.bin");
    // The installer does not create the folder nodir, so opening tail.txt fails and gives -106.
    EXPECT_EQ(Install(Sealed({Item("first.bin", "f"), Item("nodir/tail.txt", "t"), Item("after.txt", "a")})), -106);
    EXPECT_EQ(Files(), std::vector<std::string>{"first.bin"});
}

TEST_F(Installer, BytesAfterTheLastBlockAreIgnored) {
    std::vector<uint8_t> image = Sealed({Item("m.lua", "return 7")});
    // Seventeen bytes are one whole block and one more. Rounding down to whole blocks would not be
    // enough to ignore them; the reader has to take the end from the image itself.
    image.insert(image.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17});
    ASSERT_EQ(Install(image), 0);
    EXPECT_EQ(Eval("return package.preload.m()"), "7");
}

// The whole-buffer installer checks the signature trailer as the streaming
// one does, once the run has verify keys.
TEST_F(Installer, WithVerifyKeysTheBufferNeedsItsSignature) {
    // The signing seed is made up here, and its public half becomes the only verify key. Setting
    // verifyKeyCount to 1 is what turns the signature check on.
    uint8_t seed[kSignSeedSize];
    for (std::size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<uint8_t>(0x40 + i);
    image_sign::public_key_of(seed, verifyKeys[0]);
    verifyKeyCount = 1;
    const std::vector<uint8_t> image = Sealed({Item("m.lua", "return 7"), Item("f.bin", "data")});
    // The signature is made over the stored, encrypted bytes: the image is sealed first, then
    // digested from position 0, and the trailer is appended after it.
    image_sign::digests digests(image.data());
    digests.feed(0, image.data(), image.size());
    uint8_t table[image_sign::kDigestSize];
    uint8_t data[image_sign::kDigestSize];
    digests.finish(table, data);
    std::vector<uint8_t> signed_image = image;
    signed_image.resize(image.size() + image_sign::kTrailerSize);
    image_sign::make_trailer(seed, image.data(), table, data, signed_image.data() + image.size());

    std::vector<uint8_t> changed = signed_image;
    // Skips the header and the two records, so the flipped bit is in the third byte of the data
    // area.
    changed[res_image::kHeaderSize + 2 * res_image::kItemSize + 2] ^= 0x01;  // in the item data
    std::vector<uint8_t> cut = signed_image;
    cut.pop_back();
    const int unsigned_result = Install(image);
    const int changed_result = Install(changed);
    const int cut_result = Install(cut);
    const int signed_result = Install(signed_image);
    // The results are collected first and checked only after this reset. A failing ASSERT would
    // otherwise leave the test with the verify key still active, and TearDown does not clear it,
    // so later tests with unsigned images would be refused.
    verifyKeyCount = 0;
    EXPECT_EQ(unsigned_result, kImageUnsigned);
    EXPECT_EQ(changed_result, kImageChangedAfterSigning);
    EXPECT_EQ(cut_result, kImageSignatureCutShort);
    ASSERT_EQ(signed_result, 0);
    EXPECT_EQ(Eval("return package.preload.m()"), "7");
    EXPECT_EQ(Files(), std::vector<std::string>{"f.bin"});
}

}  // namespace
