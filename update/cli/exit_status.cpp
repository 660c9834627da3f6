#include "exit_status.h"

namespace zrv::cli {

namespace {
constexpr int kShellStatusMask = 0xFF;
// What a failure that would otherwise read as success leaves with.
constexpr int kFailureStatus = 1;
}  // namespace

int process_exit_status(int exit_code, bool output_lost) {
    if (exit_code == 0 && output_lost) {
        return kFailureStatus;
    }
    if (exit_code != 0 && (exit_code & kShellStatusMask) == 0) {
        return kFailureStatus;
    }
    return exit_code;
}

}  // namespace zrv::cli
