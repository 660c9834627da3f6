// The burn flow's pieces that need no board, run in a plain Lua 5.3 state
// with the flow's modules on the package path: quoting and running commands,
// the manifest check, the identify parser, the command line, the expected
// read-back of each partition.
#include <gtest/gtest.h>
#include <lua.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "flow_spawn.h"

namespace {

namespace fs = std::filesystem;

// Gives each test its own Lua state and its own temporary folder, both made in SetUp and dropped
// in TearDown. Tests hand Lua source to Run and compare the one text it returns, so a wrong value,
// a refusal message and a raised error all show up as a plain string difference. Within one test
// the state lives on between Run calls: globals stay set and a module loaded by require is the
// same table the next time, so a test that replaces a module's function has to put it back if
// later chunks need the real one.
class BurnFlowUnit : public ::testing::Test {
protected:
    void SetUp() override {
        L_ = luaL_newstate();
        ASSERT_NE(L_, nullptr);
        // The state has io, os and the rest loaded, which the flow's modules need. It also means
        // that a manifest failing to reach os or io is the work of the manifest loader, not of a
        // bare state.
        luaL_openlibs(L_);
        // Host functions as pkgburner offers them; c_dbgMsg collects entries.
        ASSERT_EQ(Run(std::string("package.path = '") + BURN_FLOW_DIR + "/?.lua'\n"
                      "logged = {}\n"
                      "function c_dbgMsg(tag, text) logged[#logged + 1] = tag .. text return true end\n"
                      "return 'ok'"),
                  "ok");
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/burn-unit.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        // Set only once the folder exists; until then dir_ stays empty, which TearDown reads as
        // nothing to remove.
        dir_ = pattern;
    }
    // Runs even when an ASSERT in SetUp stopped it halfway, so each resource is checked before it
    // is released.
    void TearDown() override {
        if (L_ != nullptr) lua_close(L_);
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // Runs a chunk; its first result as text, or "error: ..." when it raises.
    std::string Run(const std::string& code) {
        // Drops what the previous call left on the stack; its text was already copied into the
        // std::string that call returned.
        lua_settop(L_, 0);
        // loadstring reads up to the first NUL, so text with arbitrary bytes is better passed
        // through a global set with lua_pushlstring. A syntax error and a raised error both leave
        // their message on top of the stack, hence one branch for both. The call asks for exactly
        // one result: further ones are dropped, and a chunk that returns nothing yields nil.
        if (luaL_loadstring(L_, code.c_str()) != LUA_OK || lua_pcall(L_, 0, 1, 0) != LUA_OK) {
            return std::string("error: ") + lua_tostring(L_, -1);
        }
        // Unlike lua_tostring this also turns nil and booleans into text, so a chunk may return
        // any value and the test sees "nil" or "true".
        return luaL_tolstring(L_, -1, nullptr);
    }

    // The temporary stream closes at the end of the statement, so the data is on disk before the
    // next Lua chunk opens the file. A name may hold a subfolder, which must exist already.
    void Write(const std::string& name, const std::string& data) {
        std::ofstream(dir_ / name, std::ios::binary) << data;
    }

    lua_State* L_ = nullptr;
    fs::path dir_;
};

// Programs started through the shell (io.popen, a plain Lua state) and by
// pkgburner's run_program: the flow must see the same either way.
class BurnShell : public BurnFlowUnit, public ::testing::WithParamInterface<bool> {
protected:
    // The base makes the state first. The global is registered before any chunk of the test loads
    // burn_shell, so the module finds it whether it looks while loading or at each call.
    void SetUp() override {
        BurnFlowUnit::SetUp();
        if (GetParam()) lua_register(L_, "run_program", c_run_program);
    }
};
// With the prefix left empty the tests are named like BurnShell.QuotedWordsRunNothingElse/Popen.
INSTANTIATE_TEST_SUITE_P(, BurnShell, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "RunProgram" : "Popen";
                         });

// Values from a manifest reach the program as one word each, unchanged, and
// nothing in them runs.
TEST_P(BurnShell, QuotedWordsRunNothingElse) {
    const std::string marker = (dir_ / "ran").string();
    // Each word aims at one thing a shell would act on: splitting at spaces, closing a quote,
    // command substitution, separators, a pipe, a glob, a line break. The one with "x' ;" matters
    // most for single-quote quoting, since it closes the quote, runs a command and opens a new
    // one.
    const std::string words[] = {
        "plain",          "two words",         "it's",           "\"double\"",       "a;touch " + marker,
        "$(touch " + marker + ")", "`touch " + marker + "`", "x' ; touch " + marker + " ; '", "back\\slash",
        "new\nline",      "",                  "*",              "|touch " + marker, "&& touch " + marker,
    };
    std::string list;
    std::string expected;
    for (const std::string& word : words) {
        // Long brackets take the word as it is, with no escapes read, so the backslash and the
        // quotes get to shell.run unchanged. A word holding "]==]" would end the bracket early.
        list += std::string(list.empty() ? "" : ", ") + "[==[" + word + "]==]";
        expected += "[" + word + "]\n";
    }
    // printf repeats its format until its arguments are used up, so each argument gets its own
    // pair of brackets. If "two words" were split, the output would show [two] and [words] on
    // separate lines.
    EXPECT_EQ(Run("local shell = require('burn_shell')\n"
                  "local status, output = shell.run({'printf', '[%s]\\n', " + list + "})\n"
                  "return status .. '|' .. output"),
              "0|" + expected);
    // Checked on its own because touch prints nothing: a command that ran would not show in the
    // output.
    EXPECT_FALSE(fs::exists(marker));
}

// The statuses follow the shell's convention in both variants, so run_program has to translate its
// results to the same numbers that a shell gives through io.popen.
TEST_P(BurnShell, ExitStatusComesFromTheShell) {
    // The concatenation keeps only the first result of run, the status, and makes it text.
    EXPECT_EQ(Run("local s = require('burn_shell') return s.run({'sh', '-c', 'echo out; exit 3'}) .. ''"), "3");
    // $$ is the inner shell's own process number, so it dies by signal 9, reported as 128 + 9 =
    // 137.
    EXPECT_EQ(Run("local s = require('burn_shell') return s.run({'sh', '-c', 'kill -9 $$'}) .. ''"), "137");
    EXPECT_EQ(Run("local s = require('burn_shell') return s.run({'/nonexistent/update'}) .. ''"), "127");
    // A name without a slash is searched for on PATH, unlike the full path above; both must end as
    // 127.
    EXPECT_EQ(Run("local s = require('burn_shell') return s.run({'no-such-program-here'}) .. ''"), "127");
    // The file is created without execute permission: it is found but cannot be run, which is 126
    // and not 127.
    Write("not-a-program", "x");
    EXPECT_EQ(Run("local s = require('burn_shell') return s.run({'" + (dir_ / "not-a-program").string() + "'}) .. ''"),
              "126");
    // Standard error comes back in the same text as standard output, in the order written, so a
    // program's error messages are part of what the flow sees.
    EXPECT_EQ(Run("local s = require('burn_shell') local st, out = s.run({'sh', '-c', 'echo a; echo b >&2'})"
                  " return st .. '|' .. out"),
              "0|a\nb\n");
}

TEST_F(BurnFlowUnit, ManifestCheck) {
    // A complete, valid manifest body. Cases that append one field to it can only fail because of
    // that field.
    const std::string base =
        "bl2 = { file = 'bl2.bin', address = 0xfffa0000 }, fip = 'fip.bin', "
        "partitions = { { name = 'boot', file = 'boot.img' } }";
    struct Case {
        std::string fields;
        std::string result;  // "ok" or the start of the message
    };
    // Several cases sit just past a limit: 0x100000000 is one more than 32 bits hold, and 64
    // letters are one more than the 63 bytes a command may have. In 'b\\0x' the doubled backslash
    // leaves the escape to Lua, which makes the NUL byte; a real NUL here would cut the C++
    // literal short.
    const Case cases[] = {
        {base, "ok"},
        {base + ", password = 'pw.bin', init = { 'disk_initial 0', 'echo x' }, reset = true, "
                "wait = { bl2 = 1.5 }",
         "ok"},
        {"fip = 'f', partitions = { { name = 'b', file = 'b' } }", "bl2: want"},
        {base + ", bootloader = 'x'", "manifest: unknown field 'bootloader'"},
        {"bl2 = { file = 'b', address = -1 }, fip = 'f', partitions = { { name = 'b', file = 'b' } }",
         "bl2.address: want a 32-bit address"},
        {"bl2 = { file = 'b', address = 0x100000000 }, fip = 'f', partitions = { { name = 'b', file = 'b' } }",
         "bl2.address"},
        {"bl2 = { file = 'b', address = 1.5 }, fip = 'f', partitions = { { name = 'b', file = 'b' } }",
         "bl2.address"},
        {"bl2 = { file = 'b', address = 0 }, partitions = { { name = 'b', file = 'b' } }", "fip: want a file name"},
        {"bl2 = { file = 'b', address = 0 }, fip = 'f', partitions = {}", "partitions: want a list"},
        {"bl2 = { file = 'b', address = 0 }, fip = 'f', partitions = { { name = 'boot system', file = 'b' } }",
         "partitions[1].name"},
        {"bl2 = { file = 'b', address = 0 }, fip = 'f', partitions = { { name = 'a;b', file = 'b' } }",
         "partitions[1].name"},
        {"bl2 = { file = 'b', address = 0 }, fip = 'f', partitions = { { name = 'a', file = 'b' },"
         " { name = 'a', file = 'c' } }",
         "partitions[2].name: partition a named twice"},
        {"bl2 = { file = 'b', address = 0 }, fip = 'f', partitions = { { name = 'a', file = 'b', type = 'x y' } }",
         "partitions[1].type"},
        {"bl2 = { file = 'b', address = 0 }, fip = 'f', partitions = { { name = 'a', file = 'b', verify = 1 } }",
         "partitions[1].verify: want true or false"},
        {"bl2 = { file = 'b', address = 0 }, fip = 'f', partitions = { { name = 'a', file = 'b', size = 1 } }",
         "partitions[1]: unknown field 'size'"},
        {"bl2 = { file = 'b\\0x', address = 0 }, fip = 'f', partitions = { { name = 'a', file = 'b' } }",
         "bl2.file: file name holds a NUL byte"},
        {base + ", init = '" + std::string(64, 'x') + "'", "init[1]: command longer than 63 bytes"},
        {base + ", init = 'a\\nb'", "init[1]: command holds a control character"},
        {base + ", init = { [2] = 'x' }", "init: want"},
        {base + ", wait = { bl2 = 0 }", "wait.bl2: want seconds"},
        {base + ", wait = { rom = 1 }", "wait: unknown field 'rom'"},
        {base + ", reset = 'yes'", "reset: want true or false"},
        // update reads these words as options (prints its usage, exits 0).
        {"bl2 = { file = 'b', address = 0 }, fip = 'f', partitions = { { name = '-h', file = 'b' } }",
         "partitions[1].name: must not begin with '-' (update would read it as an option)"},
        {base + ", init = { 'disk_initial 0', '--help' }",
         "init[2]: must not begin with '-' (update would read it as an option)"},
    };
    for (const Case& c : cases) {
        // check returns the manifest, or nil and a message; the and/or form folds both into one
        // text.
        const std::string result = Run("local m, why = require('burn_manifest').check({" + c.fields +
                                       "}) return m and 'ok' or why");
        // rfind from position 0 can match only at the start, so this is a test for a prefix; a
        // case may give just the field and the first words of a message.
        EXPECT_EQ(result.rfind(c.result, 0), 0u) << c.fields << "\n -> " << result;
    }
    // Defaults filled in: the storage set-up command, waits, verify (not for ubifs), no reset.
    EXPECT_EQ(Run("local m = require('burn_manifest').check({" + base +
                  ", partitions = { { name = 'a', file = 'a' }, { name = 'u', file = 'u', type = 'ubifs' } } })"
                  " return table.concat(m.init, ',') .. '|' .. m.wait.bl2 .. '|' .. m.wait.tpl .. '|' .."
                  " tostring(m.partitions[1].verify) .. '|' .. tostring(m.partitions[2].verify) .. '|' .."
                  " tostring(m.reset)"),
              "disk_initial 0|10|30|true|false|false");
}

// The manifest is data: it is evaluated with nothing in reach.
TEST_F(BurnFlowUnit, ManifestTextIsEvaluatedWithoutLibraries) {
    const std::string marker = (dir_ / "ran").string();
    struct Case {
        std::string text;
        std::string result;
    };
    // The "manifest:1:" in the messages is the chunk name passed to load plus the line, which is
    // what a user sees for a broken manifest. The last text begins like a precompiled chunk and
    // must be refused, as only source text is accepted.
    const Case cases[] = {
        {"return { bl2 = { file = 'b', address = 1 }, fip = 'f', partitions = { { name = 'a', file = 'a' } } }",
         "ok"},
        {"os.execute('touch " + marker + "') return {}", "manifest:1: attempt to index a nil value (global 'os')"},
        {"io.open('" + marker + "', 'w') return {}", "manifest:1: attempt to index a nil value (global 'io')"},
        {"return {", "manifest:1: unexpected symbol near <eof>"},
        {"return 42", "manifest: want a table"},
        {"\x1bLua", "manifest: attempt to load a binary chunk (mode is 't')"},
    };
    for (const Case& c : cases) {
        // Handed over as a global instead of being pasted into the chunk, so quotes and the escape
        // byte need no quoting of their own.
        lua_pushlstring(L_, c.text.data(), c.text.size());
        lua_setglobal(L_, "text");
        EXPECT_EQ(Run("local m, why = require('burn_manifest').load(text, 'manifest') return m and 'ok' or why"),
                  c.result);
    }
    // Both the touch and the open for writing would have created this file.
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(BurnFlowUnit, IdentifyReplyFromTheVersionLine) {
    struct Case {
        std::string output;
        std::string result;
    };
    // The fourth number picks the stage: 0 is rom, 8 is bl2, and 4 or 248 is tpl. With fewer than
    // four numbers there is no stage and the parser gives nil, also when a separator trails. In
    // "2--1-0--8" the first '-' of each pair separates and the second is a sign, so -1 becomes 255
    // and -8 becomes 248.
    const Case cases[] = {
        {"ZrvUsbIdentifyHost\nThis firmware version is 2-3-0-0-1-0-0-0\nNeed Password...Password check NG\n",
         "2,3,0,0,1,0,0,0|rom|true|false"},
        {"This firmware version is 2-3-0-0-1-1-0-0\n", "2,3,0,0,1,1,0,0|rom|true|true"},
        {"This firmware version is 2-3-0-8-0-0-0-0\n", "2,3,0,8,0,0,0,0|bl2|false|false"},
        {"This firmware version is 2-3-0-4-0-0-0-0\n", "2,3,0,4,0,0,0,0|tpl|false|false"},
        // Bytes print as signed values: 0xff is -1, and a '-' after a separator is a sign.
        {"This firmware version is 2--1-0--8\n", "2,255,0,248|tpl|false|false"},
        {"This firmware version is 2-3-0\n", "nil"},
        {"This firmware version is 2-3-0-\n", "nil"},
        {"[update]ERR(L1111):can not find device\n", "nil"},
    };
    for (const Case& c : cases) {
        lua_pushlstring(L_, c.output.data(), c.output.size());
        lua_setglobal(L_, "text");
        // Lua counts from 1, so b[5] and b[6] are the fifth and sixth numbers. They count only in
        // the rom stage; in a short reply they are nil and compare as false.
        EXPECT_EQ(Run("local u = require('burn_update') local b = u.parse_identify(text)\n"
                      "if not b then return 'nil' end\n"
                      "local stage = u.stage_of(b)\n"
                      "return table.concat(b, ',') .. '|' .. stage .. '|' .. tostring(stage == 'rom' and b[5] == 1)"
                      " .. '|' .. tostring(stage == 'rom' and b[6] == 1)"),
                  c.result)
            << c.output;
    }
}

TEST_F(BurnFlowUnit, CommandLineOptions) {
    // args is spliced into a Lua table after fwDir: n is the argument count, followed by the
    // arguments in order.
    struct Case {
        std::string args;
        std::string result;
    };
    // Without --images the folder is the one above fwDir: /app/pkgburner_config/ gives /app/. A
    // given folder gets a closing slash unless it has one, because file names are appended to it
    // directly.
    const Case cases[] = {
        {"n = 0", "/app/|dev0"},
        {"n = 4, '--images', '/data/imgs', '--device', 'dev3'", "/data/imgs/|dev3"},
        {"n = 2, '--images', 'rel/'", "rel/|dev0"},
        {"n = 1, '--images'", "--images needs a value"},
        {"n = 2, '--device', 'path-Bus 001 Device 005: ID 5a3c:c003'", "--device wants dev0 to dev16"},
        {"n = 2, '--device', 'dev17'", "--device wants dev0 to dev16"},
        {"n = 2, '--device', 'dev1;x'", "--device wants dev0 to dev16"},
        // The device words update takes: "dev" and digits only.
        {"n = 2, '--device', 'dev'", "/app/|dev"},
        {"n = 2, '--device', 'dev16'", "/app/|dev16"},
        {"n = 2, '--device', 'devx'", "--device wants dev0 to dev16"},
        {"n = 2, '--device', 'dev1x'", "--device wants dev0 to dev16"},
        {"n = 2, '--device', 'dev+2'", "--device wants dev0 to dev16"},
        {"n = 2, '--device', 'dev 1'", "--device wants dev0 to dev16"},
        {"n = 2, '--device', 'dev123'", "--device wants dev0 to dev16"},
        {"n = 1, 'boot.img'", "unknown argument boot.img"},
        {"n = 3, '--device', 'dev3', '--help'", "help"},
        {"n = 1, '-h'", "help"},
    };
    for (const Case& c : cases) {
        // help is looked at before images and device, so a help request passes whatever those two
        // hold.
        const std::string result =
            Run("local o, why = require('burn_setup').options({ fwDir = '/app/pkgburner_config/', " + c.args +
                " }) return o and (o.help and 'help' or o.images .. '|' .. o.device) or why");
        EXPECT_EQ(result.rfind(c.result, 0), 0u) << c.args << " -> " << result;
    }
}

// What each partition must read back as, from the image and the digests the
// package maker wrote.
TEST_F(BurnFlowUnit, ReadBackExpectations) {
    Write("plain.img", std::string(1000, 'p'));
    // The first four bytes mark a sparse image; the rest is filler up to 64 bytes, the size the
    // digests below give. As the filler describes no blocks, the expanded size 8192 and checksum 7
    // can only come from the digests.
    Write("sparse.img", std::string("\x3a\xff\x26\xed", 4) + std::string(60, 's'));
    Write("empty.img", "");
    const std::string d = dir_.string() + "/";
    struct Case {
        std::string partition;
        std::string digests;
        std::string result;
    };
    // The checksum 0x1234 prints as 4660. "file" is this test's word for no checksum in the
    // expectation, as when the digests say nothing about a plain image. A sparse image needs a
    // digest unless its partition is not verified, and type 'normal' makes the same file count as
    // plain, with its 64 bytes as they are.
    const Case cases[] = {
        {"{ name = 'a', file = 'plain.img' }", "{}", "plain|1000|file"},
        {"{ name = 'a', file = 'plain.img' }", "{ ['plain.img'] = { size = 1000, crc = 0x1234 } }", "plain|1000|4660"},
        {"{ name = 'a', file = 'plain.img' }", "{ ['plain.img'] = { size = 999, crc = 1 } }",
         "partition a: image plain.img has 1000 bytes, the package was made with 999: not the same image"},
        {"{ name = 'a', file = 'sparse.img' }",
         "{ ['sparse.img'] = { size = 64, crc = 1, sparse = true, expanded_size = 8192, expanded_crc = 7 } }",
         "sparse|8192|7"},
        {"{ name = 'a', file = 'sparse.img' }", "{}", "partition a: sparse image sparse.img has no digest"},
        {"{ name = 'a', file = 'sparse.img', verify = false }", "{}", "sparse|nil|file"},
        {"{ name = 'a', file = 'sparse.img', type = 'normal' }", "{}", "plain|64|file"},
        {"{ name = 'a', file = 'sparse.img' }",
         "{ ['sparse.img'] = { size = 64, crc = 1, sparse = true, expanded_size = 8192, expanded_crc = 7,"
         " dont_care = true } }",
         "partition a: sparse image sparse.img leaves blocks untouched"},
        {"{ name = 'a', file = 'empty.img' }", "{}", "partition a: image empty.img is empty"},
    };
    for (const Case& c : cases) {
        // The package folder does not exist, so each image is found in the test's folder.
        // plain.img doubles as BL2 and FIP merely to satisfy the manifest check. Expectations are
        // keyed by partition name, which is why each case calls its partition a.
        const std::string result = Run(
            "local setup = require('burn_setup')\n"
            "local m = assert(require('burn_manifest').check({ bl2 = { file = 'plain.img', address = 0 },"
            " fip = 'plain.img', partitions = { " + c.partition + " } }))\n"
            "local files = assert(setup.resolve(m, '/nonexistent/', '" + d + "'))\n"
            "local e, why = setup.expectations(m, files, " + c.digests + ")\n"
            "if not e then return why end\n"
            "e = e.a\n"
            "return (e.sparse and 'sparse' or 'plain') .. '|' .. tostring(e.size) .. '|' .. (e.crc or 'file')");
        EXPECT_EQ(result.rfind(c.result, 0), 0u) << c.partition << " -> " << result;
    }
}

TEST_F(BurnFlowUnit, ImagesAreFoundInThePackageFirst) {
    // bl2.bin lies in both folders and fip.bin only beside the package, so the paths returned show
    // both the order of the search and the fallback.
    fs::create_directories(dir_ / "unpack");
    fs::create_directories(dir_ / "beside");
    Write("unpack/bl2.bin", "inside");
    Write("beside/bl2.bin", "beside");
    Write("beside/fip.bin", "fip");
    // One byte more than the 64 a password file may have.
    Write("beside/pw.bin", std::string(65, 'x'));
    const std::string d = dir_.string() + "/";
    EXPECT_EQ(Run("local setup = require('burn_setup')\n"
                  "local m = assert(require('burn_manifest').check({ bl2 = { file = 'bl2.bin', address = 0 },"
                  " fip = 'fip.bin', partitions = { { name = 'a', file = 'fip.bin' } } }))\n"
                  "local f = assert(setup.resolve(m, '" + d + "unpack/', '" + d + "beside/'))\n"
                  "return f['bl2.bin'] .. '|' .. f['fip.bin']"),
              d + "unpack/bl2.bin|" + d + "beside/fip.bin");
    // The message names the part the file plays and the last place searched, the folder beside the
    // package.
    EXPECT_EQ(Run("local setup = require('burn_setup')\n"
                  "local m = assert(require('burn_manifest').check({ bl2 = { file = 'bl2.bin', address = 0 },"
                  " fip = 'missing.bin', partitions = { { name = 'a', file = 'fip.bin' } } }))\n"
                  "local f, why = setup.resolve(m, '" + d + "unpack/', '" + d + "beside/')\n"
                  "return why"),
              "fip image missing.bin: not in the package and not readable at " + d + "beside/missing.bin");
    // The other images all exist here, so only the password's length can make resolve fail.
    EXPECT_EQ(Run("local setup = require('burn_setup')\n"
                  "local m = assert(require('burn_manifest').check({ password = 'pw.bin',"
                  " bl2 = { file = 'bl2.bin', address = 0 }, fip = 'fip.bin',"
                  " partitions = { { name = 'a', file = 'fip.bin' } } }))\n"
                  "local f, why = setup.resolve(m, '" + d + "unpack/', '" + d + "beside/')\n"
                  "return why"),
              "password file pw.bin: more than 64 bytes");
    // An image marked beside is never taken from the package, whatever its name.
    EXPECT_EQ(Run("local setup = require('burn_setup')\n"
                  "local m = assert(require('burn_manifest').check({ bl2 = { file = 'fip.bin', address = 0 },"
                  " fip = 'fip.bin', partitions = { { name = 'a', file = 'bl2.bin', beside = true } } }))\n"
                  "local f = assert(setup.resolve(m, '" + d + "unpack/', '" + d + "beside/'))\n"
                  "return f['bl2.bin']"),
              d + "beside/bl2.bin");
}

// The SHA-256 of an image beside the package: from openssl, or from
// sha256sum where openssl cannot give it; names that sha256sum escapes too.
TEST_F(BurnFlowUnit, Sha256OfAFile) {
    // sha256sum puts a backslash before the digest and escapes the name when the name holds one,
    // so the digest does not start at the first character of its output.
    Write("we\\ird", "a");
    const std::string path = (dir_ / "we\\ird").string();
    // The SHA-256 of the single letter a.
    const std::string want = "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb";
    EXPECT_EQ(Run("return require('burn_shell').sha256([[" + path + "]])"), want);
    // Makes openssl look absent with status 127 while other programs run as usual. This works
    // because sha256 calls run through the module's table; the real function is put back since
    // later chunks share that table.
    EXPECT_EQ(Run("local shell = require('burn_shell')\n"
                  "local run = shell.run\n"
                  "shell.run = function(words) if words[1] == 'openssl' then return 127, 'not found' end"
                  " return run(words) end\n"
                  "local sum = shell.sha256([[" + path + "]])\n"
                  "shell.run = run\n"
                  "return sum"),
              want);
    // Only the start is compared: what follows is sha256sum's own wording, which differs between
    // systems and languages.
    EXPECT_EQ(Run("local sum, why = require('burn_shell').sha256('" + (dir_ / "missing").string() +
                  "') return tostring(sum) .. '|' .. why")
                  .rfind("nil|cannot compute its SHA-256 (sha256sum status 1): sha256sum: ", 0),
              0u);
}

TEST_F(BurnFlowUnit, FailedCommandOutputIsLoggedLineByLine) {
    // Empty lines do not count towards the three, so b, c and d are kept although a blank line
    // lies between b and c. The flag is true because earlier lines were left out.
    EXPECT_EQ(Run("local r = require('burn_runner')\n"
                  "local tail, cut = r.tail('a\\nprogress 1%\\rprogress 50%\\r\\nb\\n\\nc\\nd\\n', 3)\n"
                  "return tail .. '|' .. tostring(cut)"),
              "b\nc\nd|true");
    // Each line becomes its own entry. The second is 303 long: 2 for the tag, 1 for the line end
    // and 300 for the text, so a line of 400 is cut.
    EXPECT_EQ(Run("local r = require('burn_runner')\n"
                  "r.log('T|', 'one\\n' .. string.rep('x', 400))\n"
                  "return #logged .. '|' .. logged[1] .. '|' .. #logged[2]"),
              "2|T|one\n|303");
}

// update's output reaches the flow piece by piece while update runs: the
// program below prints its second piece only once the flow has seen the
// first (the callback makes the file it waits for), so a reader that took
// the output only at the end would see "late" instead.
TEST_P(BurnShell, OutputArrivesPieceByPieceWhileTheProgramRuns) {
    const std::string mark = (dir_ / "seen").string();
    // The argument after the script becomes $0, here the path of the marker file. The wait is
    // bounded at 3000 rounds of 0.01 s, about 30 s, so a reader that holds back output fails the
    // test instead of hanging it. Pieces end at a carriage return or line feed, which is removed;
    // the empty piece between \r and \n is skipped, and the unfinished "last" still arrives. The
    // full output keeps its carriage returns, shown as R.
    EXPECT_EQ(Run("local shell = require('burn_shell')\n"
                  "local pieces = {}\n"
                  "local script = 'printf \"[ 50%%/    4MB]\\\\r\"; i=0; while [ ! -e \"$0\" ] && [ $i -lt 3000 ]; do "
                  "sleep 0.01; i=$((i+1)); done; [ -e \"$0\" ] && printf \"done\\\\r\\\\nlast\" || printf late'\n"
                  "local status, output = shell.run({'sh', '-c', script, '" + mark + "'}, function(piece)\n"
                  "  pieces[#pieces + 1] = piece\n"
                  "  if #pieces == 1 then io.open('" + mark + "', 'w'):close() end\n"
                  "end)\n"
                  "return status .. '|' .. table.concat(pieces, ',') .. '|' .. output:gsub('\\r', 'R')"),
              "0|[ 50%/    4MB],done,last|[ 50%/    4MB]RdoneR\nlast");
}

// The progress lines of update's transfers, read into numbers.
TEST_F(BurnFlowUnit, ProgressLinesOfUpdate) {
    // code is a Lua call giving up to two values: percent and megabytes for a write, percent alone
    // for a read. A line that is not progress gives nil for both.
    const struct {
        const char* code;
        const char* want;
    } cases[] = {
        {"u.write_progress('[ 25%/    4MB]')", "25 4"},
        {"u.write_progress('[100%/   16MB]')", "100 16"},
        {"u.write_progress('[  5%/12345MB]')", "5 12345"},
        {"u.write_progress('Downloading....')", "nil nil"},
        {"u.write_progress('[ 25%/ 4 MB]')", "nil nil"},
        {"u.read_progress('Uploading %75')", "75 nil"},
        {"u.read_progress('\\b\\b\\bUploading %3')", "3 nil"},
        {"u.read_progress('[Uploading]OK:<16>MB in <0>Sec')", "nil nil"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Run(std::string("local u = require('burn_update') local a, b = ") + c.code +
                      " return tostring(a) .. ' ' .. tostring(b)"),
                  c.want)
            << c.code;
    }
}

// Progress goes to burn-all's pipe at most every PROGRESS_SECONDS per
// transfer; the first and last line of a transfer always (the clock here is
// the test's).
TEST_F(BurnFlowUnit, ProgressReportsAreThinnedOut) {
    const fs::path pipe_file = dir_ / "report";
    // A plain file takes the place of the pipe. The Lua state runs in this same process, so the
    // descriptor's number is valid for the module that reads it from the environment.
    const int fd = ::open(pipe_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ::setenv("BURN_ALL_REPORT_FD", std::to_string(fd).c_str(), 1);
    // The clock is replaced before burn_report is loaded, so the module cannot pick up the real
    // one. A last argument of true sends the line whatever the time. Otherwise the gap since the
    // last line sent decides: 0.1 s at 100.1 is too short, 0.3 s at 100.3 is enough, and 0.05 s at
    // 100.45 is too short again. Four of the six calls get through.
    const std::string result = Run(
        "local shell = require('burn_shell')\n"
        "local t = 100\n"
        "shell.now = function() return t end\n"
        "local r = require('burn_report')\n"
        "r.progress('boot', 'write', 0, 1000, true)\n"
        "t = 100.1  r.progress('boot', 'write', 100, 1000)\n"   // too soon
        "t = 100.3  r.progress('boot', 'write', 300, 1000)\n"
        "t = 100.4  r.progress('boot', 'read', 0, 1000, true)\n"  // another transfer
        "t = 100.45 r.progress('boot', 'read', 500, 1000)\n"     // too soon
        "t = 100.46 r.progress('boot', 'read', 1000, 1000, true)\n"
        "return 'ok'");
    ::unsetenv("BURN_ALL_REPORT_FD");
    ::close(fd);
    // Asserted only after the variable is unset and the descriptor closed, so a failure here does
    // not leave either behind for later tests.
    ASSERT_EQ(result, "ok");
    std::ifstream in(pipe_file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // One line per report with tabs between the fields: partition, direction, bytes done and
    // total.
    EXPECT_EQ(text,
              "progress\tboot\twrite\t0\t1000\n"
              "progress\tboot\twrite\t300\t1000\n"
              "progress\tboot\tread\t0\t1000\n"
              "progress\tboot\tread\t1000\t1000\n");
}

TEST_F(BurnFlowUnit, PortEntryOnlyForAPortPath) {
    // port and root are pieces of Lua source, quotes included, so that a case can pass nil as well
    // as a string.
    const struct {
        const char* port;
        const char* root;
        const char* want;
    } cases[] = {
        {"'1-2.3'", "'/tmp/v/sysfs'", "/tmp/v/sysfs/bus/usb/devices/1-2.3"},
        {"'12-4'", "nil", "/sys/bus/usb/devices/12-4"},
        {"'1-1'", "''", "/sys/bus/usb/devices/1-1"},
        {"nil", "nil", "nil"},
        {"''", "nil", "nil"},
        {"'1-2/../../x'", "nil", "nil"},
        {"'1-2..3'", "nil", "nil"},
        {"'usb1'", "nil", "nil"},
    };
    for (const auto& c : cases) {
        // The port becomes part of a path, so anything but numbers joined as bus-port.port gives
        // nil; '1-2/../../x' would otherwise lead out of the devices folder. tostring makes that
        // nil comparable as text.
        EXPECT_EQ(Run(std::string("return tostring(require('burn_setup').port_entry(") + c.port + ", " + c.root + "))"),
                  c.want)
            << c.port;
    }
}

}  // namespace
