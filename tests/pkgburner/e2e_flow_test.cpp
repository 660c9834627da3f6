// pkgburner end to end with images made by flowpack: exit status from the
// entry's result, the argument table, the host functions and file items.
#include <regex>
#include <string>

#include "crc32.h"
#include "flow_host_fixture.h"

namespace flow_test {
namespace {

// Drives pkgburner as a whole program: a test packs a Lua flow with optional items, runs the
// program on that image, then checks its exit status, stdout and stderr. Flows print what they see
// with io.write, so stdout carries the view from inside Lua while stderr carries the host's own
// messages. Packing has to come before the run, because the run reads the image that the fixture
// last wrote. The unpack folder is gone once a run ends, so whatever must be known about its
// contents is printed or copied out by the flow itself.
constexpr char kStarted[] = "MSG[TLS]Unpacking0...\n";
// Regex source, unlike kStarted, which is compared literally. It stops just before the return
// code, so each use appends its own ending, such as "1\n" or "-290\n".
const std::string kLoaderFailed = "ERR\\[TLS\\]f\\(main\\.cpp\\)L[0-9]+:Fail in loader\\[pkgburner\\],ret ";

struct ResultCase {
    const char* name;
    const char* entry;
    int status;
    // An empty pattern is a strict check too: regex_match must cover the whole text, so any extra
    // output fails the case.
    std::string err_pattern;  // whole stderr after the start line
};
// GoogleTest finds this by argument-dependent lookup and shows the case name when a test fails,
// instead of a dump of the struct.
void PrintTo(const ResultCase& c, std::ostream* out) { *out << c.name; }

class EntryResult : public FlowHostTest, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(EntryResult, BecomesTheExitStatus) {
    const ResultCase& c = GetParam();
    PackFlow(c.entry);
    const RunResult run = RunPkgburner({});
    EXPECT_EQ(run.status, c.status);
    // rfind with position 0 can match only at the start, so this is a prefix test. It has to stop
    // the test on failure, since substr below throws if stderr is shorter than the prefix.
    ASSERT_EQ(run.err.rfind(kStarted, 0), 0u) << run.err;
    // sizeof counts the terminating NUL, hence the minus 1: the array has 23 bytes and the text
    // 22.
    const std::string rest = run.err.substr(sizeof kStarted - 1);
    EXPECT_TRUE(std::regex_match(rest, std::regex(c.err_pattern))) << rest;
    ASSERT_EQ(run.unpack_dirs.size(), 1u);
    EXPECT_FALSE(fs::exists(run.unpack_dirs[0]));
}

// Lua truth decides the status: only false and nil fail, so 0 and '' end in 0, and a flow that
// returns nothing counts as nil. Just the first result matters, as "return 1, false" shows. Raised
// errors give -290 instead of 1. Lua prefixes the position to string errors only, which is why 42
// appears bare, and the %s and %d in the message must come out unexpanded.
INSTANTIATE_TEST_SUITE_P(
    Results, EntryResult,
    ::testing::Values(
        ResultCase{"true", "return true", 0, ""},
        ResultCase{"empty_string", "return ''", 0, ""},
        ResultCase{"zero", "return 0", 0, ""},
        ResultCase{"first_of_several", "return 1, false", 0, ""},
        ResultCase{"false", "return false", 207, kLoaderFailed + "1\n"},
        ResultCase{"nil", "return nil", 207, kLoaderFailed + "1\n"},
        ResultCase{"nothing", "local x = 1", 207, kLoaderFailed + "1\n"},
        ResultCase{"empty_module", "", 207, kLoaderFailed + "1\n"},
        // The Lua error text has no line break; the next entry follows on the same line.
        ResultCase{"error_string", "error('boom 100%s %d')", 207,
                   "MSG\\[TLS\\]\\[string \"pkgburner\"\\]:1: boom 100%s %d" + kLoaderFailed + "-290\n"},
        ResultCase{"error_number", "error(42)", 207, "MSG\\[TLS\\]42" + kLoaderFailed + "-290\n"},
        ResultCase{"error_table", "error({})", 207,
                   "MSG\\[TLS\\]\\(error object is a table value\\)" + kLoaderFailed + "-290\n"},
        ResultCase{"error_nil", "error(nil)", 207,
                   "MSG\\[TLS\\]\\(error object is a nil value\\)" + kLoaderFailed + "-290\n"},
        ResultCase{"error_with_tostring", "error(setmetatable({}, {__tostring = function() error('x') end}))",
                   207, "MSG\\[TLS\\]\\(error object is a table value\\)" + kLoaderFailed + "-290\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FlowHostTest, ImageWithoutEntryModuleEndsIn207) {
    // Two messages are expected in this order: the failed lookup of the entry module, then the
    // loader's failure with -280, which differs from the -290 of an entry that raised an error.
    const std::regex expected(std::string("MSG\\[TLS\\]Unpacking0\\.\\.\\.\n"
                                          "ERR\\[TLS\\]f\\(zrv_load_lua_flow\\.cpp\\)L[0-9]+:"
                                          "Fail in get loader\\(pkgburner\\)\n") +
                              kLoaderFailed + "-280\n");
    struct Case {
        const char* what;
        std::vector<Item> items;
    };
    const Case cases[] = {
        {"other items", {{"other.lua", "return true"}, {"data.bin", "x"}}},
        {"no items at all", {}},
    };
    for (const Case& c : cases) {
        // Packed from a folder, which may be empty.
        const fs::path folder = root_ / "flow" / c.what;
        // Each case gets a folder of its own, so the files of the first case can't slip into the
        // image that is meant to be empty.
        fs::create_directories(folder);
        for (const Item& item : c.items) WriteFile(folder / item.name, item.data);
        const RunResult packed =
            RunFlowpack({"pack", "--key", key_path_.string(), "-o", image_path_.string(), "--no-entry", folder.string()});
        // Stops here because after a failed pack the run would not be testing this case's image.
        ASSERT_EQ(packed.status, 0) << c.what << ": " << packed.err;
        const RunResult run = RunPkgburner({});
        EXPECT_EQ(run.status, 207) << c.what;
        EXPECT_TRUE(std::regex_match(run.err, expected)) << c.what << ": " << run.err;
        ASSERT_EQ(run.unpack_dirs.size(), 1u) << c.what;
        EXPECT_FALSE(fs::exists(run.unpack_dirs[0])) << c.what;
    }
}

// Counting with pairs catches fields that the flow does not print: an unexpected extra key changes
// the "keys=" line even though the named ones still look right.
constexpr char kShowArguments[] = R"(
local args = ...
io.write("meta=", tostring(getmetatable(args)), "\n")
io.write("n=", math.type(args.n), ":", args.n, "\n")
io.write("fwDir=", args.fwDir, "\n")
io.write("unpackDir=", args.unpackDir, "\n")
io.write("compiletime=", args.compiletime, "\n")
for i = 1, args.n do io.write(i, "=[", args[i], "]\n") end
local count = 0
for _ in pairs(args) do count = count + 1 end
io.write("keys=", count, "\n")
return true
)";

TEST_F(FlowHostTest, ArgumentTableAsTheFlowSeesIt) {
    PackFlow(kShowArguments);
    struct Case {
        std::vector<std::string> arguments;
        std::string positional;
    };
    const Case cases[] = {
        {{}, ""},
        {{"a b", "", "100%s", "--x"}, "1=[a b]\n2=[]\n3=[100%s]\n4=[--x]\n"},
    };
    for (const Case& c : cases) {
        const RunResult run = RunPkgburner(c.arguments);
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(run.unpack_dirs.size(), 1u);
        const std::string n = std::to_string(c.arguments.size());
        // The four named keys are n, fwDir, unpackDir and compiletime, so four arguments give
        // keys=8 and none gives keys=4. Brackets in the positional lines are escaped before they
        // join the regex, turning "1=[a b]" into "1=\[a b\]"; otherwise they would be read as
        // character classes. The day in compiletime may be padded with a space.
        const std::regex expected("meta=nil\nn=integer:" + n + "\nfwDir=" + config_.string() +
                                  "/\nunpackDir=" + run.unpack_dirs[0] +
                                  "\ncompiletime=(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] "
                                  "[0-9]{4}\n" +
                                  std::regex_replace(c.positional, std::regex("[\\[\\]]"), "\\$&") +
                                  "keys=" + std::to_string(4 + c.arguments.size()) + "\n");
        EXPECT_TRUE(std::regex_match(run.out, expected)) << run.out;
        EXPECT_TRUE(std::regex_match(run.unpack_dirs[0], std::regex("/tmp/tmpdir\\.[A-Za-z0-9]{6}/")));
        EXPECT_EQ(run.err, kStarted);
        EXPECT_FALSE(fs::exists(run.unpack_dirs[0]));
    }
}

TEST_F(FlowHostTest, HostFunctionsFromLua) {
    std::string blob(20000, '\0');
    // The cast keeps the low byte, so the values run 3, 10, 17 and so on, and repeat only after
    // 256 bytes. Reading from a slightly wrong offset therefore meets different data.
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7 + 3);
    // Results are wrapped in tostring because table.concat raises an error on nil and booleans.
    // The file names are joined directly to unpackDir, which ends in a slash.
    PackFlow(R"(
local args = ...
local blob = args.unpackDir .. "blob.bin"
local function show(...) io.write(table.concat({...}, ","), "\n") end
show(tostring(calc_img_crc(blob)))
show(tostring(calc_img_crc(blob, nil)))
show(tostring(calc_img_crc(blob, 0, 0)))
show(tostring(calc_img_crc(blob, 2.9, 3.7)))
show(tostring(calc_img_crc(blob, "10", 4294967296 + 5)))
show(tostring(calc_img_crc(blob, 20000)))
show(tostring(calc_img_crc(blob, 0, 20001)))
show(tostring(calc_img_crc(args.unpackDir .. "missing.bin")))
show(tostring(c_dbgMsg("only one")))
show(tostring(c_dbgMsg("T%d%s|", "100% sure %s\n", "ignored")))
show(tostring(c_dbgMsg("N|", 12)))
local ok, message = pcall(c_dbgMsg, "tag", {})
show(tostring(ok), message)
ok, message = pcall(calc_img_crc, {})
show(tostring(ok), message)
return true
)",
             {{"blob.bin", blob}});
    const RunResult run = RunPkgburner({});
    ASSERT_EQ(run.status, 0) << run.err;
    auto crc = [&](std::size_t offset, std::size_t size) {
        return std::to_string(calc_buf_crc(reinterpret_cast<const uint8_t*>(blob.data()) + offset,
                                           static_cast<uint32_t>(size)));
    };
    // One line per show call, in order. Leaving the offset out starts at byte 4, while an explicit
    // nil starts at 0, and size 0 means the rest of the file. Fractions are cut, so 2.9 and 3.7
    // read 3 bytes from offset 2. Offset 20000 is the very end and gives the CRC of no bytes,
    // 4294967295, whereas one byte too many gives nil.
    const std::string expected_out = crc(4, 19996) + "\n" + crc(0, 20000) + "\n" + crc(0, 20000) + "\n" +
                                     crc(2, 3) + "\n" + "nil\n" + "4294967295\n" + "nil\n" + "nil\n" +
                                     "nil\n" + "true\n" + "true\n" +
                                     "false,bad argument #2 to 'c_dbgMsg' (string expected, got table)\n" +
                                     "false,bad argument #1 to 'calc_img_crc' (string expected, got table)\n";
    EXPECT_EQ(run.out, expected_out);
    const std::string missing = run.unpack_dirs.at(0) + "missing.bin";
    // The size 4294967301 must be reported in full: cut to 32 bits it would be 5 and pass. Its
    // limit is 20000 - 10 = 19990. c_dbgMsg prints its tag and text without expanding % sequences,
    // drops a third argument and adds no line break, so the output ends right after 12.
    const std::regex expected_err("MSG\\[TLS\\]Unpacking0\\.\\.\\.\n"
                                  "checkSz 4294967301 > max 19990\n"
                                  "checkSz 20001 > max 20000\n"
                                  "ERR\\[TLS\\]f\\(crc32\\.cpp\\)L[0-9]+:invalid path for crc32 file: " +
                                  missing +
                                  "\n"
                                  "ERR\\[TLS\\]f\\(zrv_load_lua_flow\\.cpp\\)L[0-9]+:need 2 arg for c_dbgMsg\n"
                                  "T%d%s\\|100% sure %s\n"
                                  "N\\|12");
    EXPECT_TRUE(std::regex_match(run.err, expected_err)) << run.err;
}

TEST_F(FlowHostTest, FileItemsAndModulesAreInstalled) {
    // The length is given explicitly because the data starts with a NUL byte, where construction
    // from a plain C string would stop and leave it empty.
    const std::string binary("\x00\x01\xff\n\r", 5);
    // Lies outside the run's own unpack folder, so the copy is still there to inspect after
    // pkgburner has exited.
    const fs::path unpack = root_ / "unpacked";
    PackFlow(CopyUnpackedTo(unpack) + R"(
local args = ...
local helper = require("helper")
local f = assert(io.open(args.unpackDir .. "payload.bin", "rb"))
local data = f:read("a")
f:close()
io.write(helper.name, " ", #data, "\n")
return true
)",
             {{"helper.lua.zrv", "return { name = 'helper' }"}, {"payload.bin", binary}, {"notes.LUA", "text"},
              {"empty", ""}});
    const RunResult run = RunPkgburner({});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "helper 5\n");
    EXPECT_FALSE(fs::exists(run.unpack_dirs.at(0)));
    // The exact list shows which items become files: helper.lua.zrv is reachable through require
    // but leaves no file, while notes.LUA, with its upper-case ending, is unpacked as plain data.
    // An item without content still yields a file.
    EXPECT_EQ(FilesBelow(unpack), (std::vector<std::string>{"empty", "notes.LUA", "payload.bin"}));
    EXPECT_EQ(ReadFile(unpack / "payload.bin"), binary);
    EXPECT_EQ(ReadFile(unpack / "notes.LUA"), "text");
    EXPECT_EQ(fs::file_size(unpack / "empty"), 0u);
}

// Each run unpacks into a folder of its own that only its owner may enter,
// and removes it at the end.
TEST_F(FlowHostTest, EachRunHasItsOwnPrivateUnpackFolder) {
    // The mode is read by the flow while it runs, since the folder no longer exists afterwards.
    // stat prints it in octal, and read("l") drops the line break.
    PackFlow(R"(
local args = ...
local f = assert(io.open(args.unpackDir .. "file.txt", "rb"))
local mode = io.popen("stat -c %a '" .. args.unpackDir .. "'"):read("l")
io.write(f:read("a"), " ", mode, "\n")
return true
)",
             {{"file.txt", "unpacked"}});
    const RunResult first = RunPkgburner({});
    const RunResult second = RunPkgburner({});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(second.status, 0) << second.err;
    ASSERT_EQ(first.unpack_dirs.size(), 1u);
    ASSERT_EQ(second.unpack_dirs.size(), 1u);
    // The same image is run twice, so a folder name derived from the image alone would fail here.
    EXPECT_NE(first.unpack_dirs[0], second.unpack_dirs[0]);
    for (const RunResult& run : {first, second}) {
        EXPECT_EQ(run.out, "unpacked 700\n");
        EXPECT_FALSE(fs::exists(run.unpack_dirs[0])) << run.unpack_dirs[0];
    }
}

}  // namespace
}  // namespace flow_test
