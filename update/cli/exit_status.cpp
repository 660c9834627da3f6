#include "exit_status.h"

namespace zrv::cli {

namespace {
constexpr int kShellStatusMask = 0xFF;
constexpr int kFailureWithZeroLowByte = 1;
}  // namespace

int process_exit_status(int exit_code) {
    if (exit_code != 0 && (exit_code & kShellStatusMask) == 0) {
        return kFailureWithZeroLowByte;
    }
    return exit_code;
}

}  // namespace zrv::cli
