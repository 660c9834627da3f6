// One row per sub-command.
#include "update_routes.h"

#include <cstdlib>
#include <cstring>

#include "ZrvBl2Commands.h"
#include "channel_commands.h"
#include "cmd_media.h"
#include "console.h"
#include "update_cli.h"

namespace zrv::cli {

namespace {

using RouteHandler = int (*)(const Invocation&);

struct Route {
    const char* name;
    RouteHandler handler;
};

// identify asks for this many reply bytes unless told otherwise.
constexpr int kIdentifyDefaultLength = 4;
// Words after the device word: mwrite needs file, media, partition and
// format; partition a partition name and a file. Fewer show the usage text.
constexpr int kMwriteMinWords = 4;
constexpr int kPartitionMinWords = 2;
// Time-out (ms) handed to the BL2 requests; only the test download uses it.
constexpr int kBl2TimeoutMs = 5000;

int usage(const Invocation&) {
    update_help();
    return kExitCodeUnreported;
}

int password(const Invocation& inv) {
    return update_sub_cmd_set_password(inv.record, inv.list, inv.count);
}

int chipinfo(const Invocation& inv) {
    if (inv.count <= 0) {
        // The run reports no result of its own here.
        report_at(1134, "paraNum(%d) too small for chipinfo\n", inv.argc);
        return kExitCodeUnreported;
    }
    return update_sub_cmd_get_chipinfo(inv.record, inv.list, inv.count);
}

int chipid(const Invocation& inv) {
    return update_sub_cmd_get_chipid(inv.record, inv.list, inv.count);
}

int identify(const Invocation& inv) {
    const int length = inv.count != 0 ? std::atoi(inv.list[0]) : kIdentifyDefaultLength;
    return update_sub_cmd_identify_host(inv.record, length, nullptr);
}

int reset(const Invocation& inv) {
    if (ZrvResetDev(inv.record) != 0) {
        // reset leaves the run's result unreported, failed or not.
        report_at(1238, "ERR: get info from device failed\n");
    } else {
        print_info_tag();
        zrv_printf("reset succesful\n");
    }
    return kExitCodeUnreported;
}

int read_write(const Invocation& inv) {
    return update_sub_cmd_read_write(inv.record, inv.name, inv.list, inv.count);
}

int run_and_rreg(const Invocation& inv) {
    return update_sub_cmd_run_and_rreg(inv.record, inv.name, inv.list, inv.count);
}

// The text commands take the last word of the whole command line (the
// sub-command's own name when nothing follows it).
const char* last_word(const Invocation& inv) { return inv.argv[inv.argc - 1]; }

int tplcmd(const Invocation& inv) {
    update_sub_cmd_tplcmd(inv.record, last_word(inv));  // its result is not the run's
    return kExitCodeUnreported;
}

int tplstat(const Invocation& inv) { return tplstat_command(inv.record->hDevice); }

int bulkcmd(const Invocation& inv) { return bulkcmd_command(inv.record->hDevice, last_word(inv)); }

int msdev(const Invocation& inv) { return mass_storage_command(inv.argc, inv.argv, false); }

int msset(const Invocation& inv) { return mass_storage_command(inv.argc, inv.argv, true); }

int mwrite(const Invocation& inv) {
    return inv.count >= kMwriteMinWords ? do_cmd_mwrtie(inv.list, inv.count, inv.record) : usage(inv);
}

int partition(const Invocation& inv) {
    return inv.count >= kPartitionMinWords ? partition_command(inv.record, inv.list, inv.count) : usage(inv);
}

int bl2_test(const Invocation& inv) {
    return Zrv_Libusb_bl2_test(inv.record->hDevice, kBl2TimeoutMs, inv.count,
                               const_cast<const char**>(inv.list));
}

int bl2_boot(const Invocation& inv) {
    return Zrv_Libusb_bl2_boot(inv.record->hDevice, kBl2TimeoutMs, inv.count,
                               const_cast<const char**>(inv.list));
}

int down(const Invocation& inv) { return down_command(inv.argc, inv.argv); }

int mread(const Invocation& inv) { return update_sub_cmd_mread(inv.record, inv.count, inv.list); }

constexpr Route kRoutes[] = {
    {"run", run_and_rreg},     {"rreg", run_and_rreg},    {"password", password},
    {"chipinfo", chipinfo},    {"chipid", chipid},        {"write", read_write},
    {"read", read_write},      {"wreg", read_write},      {"dump", read_write},
    {"boot", read_write},      {"cwr", read_write},       {"write2", read_write},
    {"msdev", msdev},          {"msget", msdev},          {"msset", msset},
    {"identify", identify},    {"reset", reset},          {"tplcmd", tplcmd},
    {"tplstat", tplstat},      {"mwrite", mwrite},        {"partition", partition},
    {"bulkcmd", bulkcmd},      {"down", down},            {"mread", mread},
    {"bl2_test", bl2_test},    {"bl2_boot", bl2_boot},
};

}  // namespace

int route_command(const Invocation& inv) {
    for (const Route& route : kRoutes) {
        if (std::strcmp(route.name, inv.name) == 0) {
            return route.handler(inv);
        }
    }
    return usage(inv);
}

}  // namespace zrv::cli
