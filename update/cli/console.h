// Small console helpers of the command-line tool.
#pragma once

#include "Zrvdbglog.h"

namespace zrv::cli {

// Errors of the tool are printed as two pieces: this tag with the failure
// site's number, then the message.
inline void print_error_tag(int site) { zrv_printf("[update]ERR(L%d):", site); }

// Tag of the tool's informational messages.
inline void print_info_tag() { zrv_printf("[update]"); }

// Exit code of a run whose sub-command reports no result of its own.
constexpr int kExitCodeUnreported = -1036;

}  // namespace zrv::cli
