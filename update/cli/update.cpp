// `update`: one sub-command against one boot-mode USB device per run.
#include <cstdio>

#include "exit_status.h"
#include "update_dispatch.h"

int main(int argc, char** argv) {
    const int exit_code = zrv::cli::run_update(argc, argv);
    std::fflush(stdout);
    return zrv::cli::process_exit_status(exit_code);
}
