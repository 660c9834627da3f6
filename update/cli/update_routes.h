// The routing table of `update`: one row per sub-command name.
#pragma once

#include "UsbRomDll.h"

namespace zrv::cli {

// What a sub-command's handler gets from the dispatcher: the record with the
// selected device, its own name, its own words (list, count), and the whole
// command line for the rows that look at it.
struct Invocation {
    ZrvUsbRomRW* record = nullptr;
    const char* name = nullptr;
    char** list = nullptr;
    int count = 0;
    int argc = 0;
    char** argv = nullptr;
};

// Runs the row whose name equals inv.name exactly (the usage text for an
// unknown name) and returns the run's exit code.
int route_command(const Invocation& inv);

}  // namespace zrv::cli
