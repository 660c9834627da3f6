// pkgburner: finds its config folder, installs the resource image into a Lua
// state and a fresh unpack folder (removed when the run ends), and runs the
// flow's entry module with the command line. Exit status 0 when the entry returns a true value, 207 when it
// does not or fails, 1 when the run cannot start.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <lua.hpp>

#include "flow_key.h"
#include "flow_memory.h"
#include "flow_stop.h"
#include "unpack_dir.h"
#include "util.h"
#include "zrv_load_lua_flow.h"

std::string ConfigDir;
std::string UnpackDir;
lua_State* LState = nullptr;

namespace {

constexpr char kResourceName[] = "flowpack.zrv";
constexpr char kKeyFileName[] = "flowpack.key";
constexpr char kEntryModule[] = "pkgburner";
// Build date as "Jun  9 2020".
constexpr char kCompileTime[] = __DATE__;
// main's failure result; the shell sees it as 207.
constexpr int kFlowFailed = -49;
// A run that worked but whose standard output could not be written.
constexpr int kOutputLost = 1;

// Fills keyCbc and iv (and the MAC and verify keys) from the key file. Logs
// the reason on failure, never the key material.
bool load_image_key(const std::string& path) {
    const flow_key_loaded loaded = flow_key_load(path.c_str());
    if (!loaded.ok) {
        ZRV_LOG_ERR("Key file %s %s\n", path.c_str(), loaded.error.c_str());
        return false;
    }
    if (loaded.exposed) {
        zrv_log_out(kMsgTag, "Warning: key file %s is open to other users (mode %04o); chmod 600 it\n", path.c_str(),
                    loaded.mode);
    }
    return true;
}

// The memory limit of the flow's Lua state: the environment's, else the default.
bool set_memory_limit() {
    FlowMemory.limit = flow_memory_default_limit();
    const char* text = std::getenv(kFlowMemoryVariable);
    return text == nullptr || flow_memory_parse_limit(text, FlowMemory.limit);
}

// Why the flow failed, when the host knows more than the flow's error.
int flow_failure(int result) {
    if (const int signal_number = flow_stop_signal(); signal_number != 0) {
        ZRV_LOG_ERR("Flow stopped by %s\n", flow_stop_signal_name(signal_number));
        return 128 + signal_number;
    }
    if (FlowMemory.refused) {
        ZRV_LOG_ERR("Flow ran out of memory: limit %zu bytes (%s)\n", FlowMemory.limit, kFlowMemoryVariable);
    }
    return result;
}

// The host's part of the help; the flow, which gets the argument as well,
// prints its own after it.
constexpr char kUsage[] =
    "usage: pkgburner [ARGUMENT...]\n"
    "Runs the flow packed in pkgburner_config/flowpack.zrv beside this program\n"
    "(key file pkgburner_config/flowpack.key); every argument goes to the flow.\n"
    "  --version    print the version and exit\n"
    "  -h, --help   print this help, then the flow's own\n"
    "Environment: PKGBURNER_MEMORY_LIMIT  most memory the flow may hold: bytes, or a\n"
    "  number with K, M or G; 0 for no limit (default: half the machine's memory)\n"
    "Exit status: 0 the flow succeeded, 207 it failed, 1 it could not start,\n"
    "  128+N stopped by signal N\n"
    "\n";

int run_pkgburner(int argc, char** argv) {
    // Every other command line belongs to the flow; only this one is the
    // host's own, so that an installation can be checked without an image.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("pkgburner %s\n", ZRV_VERSION);
        return 0;
    }
    // Help is the host's and the flow's: the host prints its part and runs
    // the flow with the same arguments, which answers with its usage.
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        std::fflush(stdout);
    }
    flow_stop_install();
    if (!set_memory_limit()) {
        die("Bad %s, want bytes or a number with K, M or G: %s\n", kFlowMemoryVariable, std::getenv(kFlowMemoryVariable));
    }
    ConfigDir.clear();
    if (get_path_of_executable(ConfigDir) != 0) {
        die("Fail get exe run path\n");
    }
    const std::string resource = ConfigDir + kResourceName;
    if (!is_regular_file(resource.c_str())) {
        die("res not existed in path %s\n", resource.c_str());
    }
    // The key is needed only to decrypt, but a run without one should leave
    // nothing behind, so it is read before the unpack folder exists.
    if (!load_image_key(ConfigDir + kKeyFileName)) {
        die("Fail load image key\n");
    }
    if (create_temp_unique_dir(UnpackDir) != 0) {
        die("Fail create unpack dir\n");
    }
    // It will hold the chip password and the unpacked images: from here on
    // every way out removes it.
    unpack_dir_own(UnpackDir);
    zrv_log_out(kMsgTag, "Unpacking0...\n");
    if (zrv_lua_state_init(&LState) != 0) {
        die("Fail create l state\n");
    }
    flow_stop_arm(LState);
    const int installed = lua_item_decrypt_and_load_file(resource.c_str(), LState, UnpackDir.c_str());
    // The flow runs code of its own; it has no use for the keys.
    flow_key_forget();
    if (installed != 0) {
        die("FAil unpack firmware\n");
    }

    lua_newtable(LState);
    int table = lua_gettop(LState);
    lua_pushinteger(LState, argc > 0 ? argc - 1 : 0);
    lua_setfield(LState, table, "n");
    lua_pushstring(LState, ConfigDir.c_str());
    lua_setfield(LState, table, "fwDir");
    lua_pushstring(LState, UnpackDir.c_str());
    lua_setfield(LState, table, "unpackDir");
    lua_pushstring(LState, kCompileTime);
    lua_setfield(LState, table, "compiletime");
    for (int index = 1; index < argc; ++index) {
        lua_pushstring(LState, argv[index]);
        lua_rawseti(LState, table, index);
    }

    const int result = zrv_lua_call_loader(LState, kEntryModule, &table);
    if (result == 0) {
        return 0;
    }
    ZRV_LOG_ERR("Fail in loader[%s],ret %d\n", kEntryModule, result);
    return flow_failure(kFlowFailed);
}

}  // namespace

int main(int argc, char** argv) {
    const int status = run_pkgburner(argc, argv);
    // What the flow printed is its report to the caller; when it was lost (a
    // full disk, a closed pipe) the run cannot count as a success.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fputs("pkgburner: error writing standard output\n", stderr);
        return status == 0 ? kOutputLost : status;
    }
    return status;
}
