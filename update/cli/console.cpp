/*
 * Prints failure messages under their site number through one shared va_list helper, so both
 * variants show the same tag and differ only in whether a result derived from the site is
 * returned.
 */
#include "console.h"

#include <stdarg.h>

namespace zrv::cli {

namespace {

void print_site(int site, const char* format, va_list arguments) {
    zrv_vprint_site("[update]", site, format, arguments);
}

}  // namespace

int fail_at(int site, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    print_site(site, format, arguments);
    va_end(arguments);
    return site_result(site);
}

void report_at(int site, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    print_site(site, format, arguments);
    va_end(arguments);
}

}  // namespace zrv::cli
