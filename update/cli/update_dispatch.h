// The top level of one `update` run.
#pragma once

namespace zrv::cli {

// Help, scan, or device selection and the sub-command's handler; returns the
// run's exit code (-1036 when nothing reported a result).
int run_update(int argc, char** argv);

}  // namespace zrv::cli
