// From the run's exit code to the process exit status.
#pragma once

namespace zrv::cli {

// The shell sees only the low 8 bits of an exit code. A failure code whose low
// 8 bits are all zero (such as -512) would read as success there, so it leaves
// the process as 1; every other code is passed on unchanged. A success whose
// output could not be written (output_lost) also leaves as 1.
int process_exit_status(int exit_code, bool output_lost = false);

}  // namespace zrv::cli
