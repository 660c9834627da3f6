// Console output of the command-line tool: its tags and its failure sites.
//
// Every failure the tool reports has a fixed site number. The message is
// "[update]ERR(L<site>):" followed by the text, and the result is derived
// from the number: site N returns -(N + 1) (1178 printed, -1179 returned).
// fail_at does both. The few sites whose result is fixed otherwise print with
// report_at and return their own result, with a comment saying why.
#pragma once

#include "Zrvdbglog.h"

namespace zrv::cli {

// Result of a failure reported at `site`.
constexpr int site_result(int site) { return -(site + 1); }

// Prints the site's tag and the message; returns site_result(site).
int fail_at(int site, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Prints the site's tag and the message only (the caller returns its result).
void report_at(int site, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Tag of the tool's informational messages.
inline void print_info_tag() { zrv_printf("[update]"); }

// Exit code of a run whose sub-command reports no result of its own.
constexpr int kExitCodeUnreported = -1036;

}  // namespace zrv::cli
