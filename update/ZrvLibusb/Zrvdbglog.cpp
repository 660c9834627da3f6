// Console output of `update`: plain printf to standard output.
#include "Zrvdbglog.h"

#include <stdarg.h>
#include <stdio.h>

// Hands its arguments to zrv_vprintf, so both printing functions share one way out; the count
// waits in a local because va_end must run before the return.
extern "C" int zrv_printf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int written = zrv_vprintf(format, arguments);
    va_end(arguments);
    return written;
}

extern "C" int zrv_vprintf(const char* format, va_list arguments) {
    return vprintf(format, arguments);
}

extern "C" void zrv_vprint_site(const char* tag, int site, const char* format,
                                va_list arguments) {
    // Adds no space or newline, so the message follows the colon directly.
    zrv_printf("%sERR(L%d):", tag, site);
    zrv_vprintf(format, arguments);
}

extern "C" int zrv_init(void) { return 0; }

extern "C" int zrv_uninit(void) { return 0; }
