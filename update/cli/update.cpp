// `update`: one sub-command against one boot-mode USB device per run.
#include <cstdio>

#include "exit_status.h"
#include "update_dispatch.h"

int main(int argc, char** argv) {
    const int exit_code = zrv::cli::run_update(argc, argv);
    // Everything the run reports went to standard output; when that output was
    // lost (a full disk, a closed pipe) the caller has not got the result, so a
    // run that succeeded must not say so.
    const bool output_lost = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    if (output_lost) {
        std::fprintf(stderr, "update: error writing standard output\n");
    }
    return zrv::cli::process_exit_status(exit_code, output_lost);
}
