// Console output of `update`. Every tagged message of the tool goes to standard
// output through zrv_printf; the tag is printed by the caller as its own piece.
#pragma once

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

// printf to standard output; no prefix, no newline, nothing filtered.
// Returns what vprintf returns (characters written, negative on an output error).
int zrv_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same with an argument list, for callers that print a tag first.
int zrv_vprintf(const char* format, va_list arguments) __attribute__((format(printf, 1, 0)));

// Prints a failure site as the tool reports every one: the tag, "ERR(L<site>):"
// and the message ("[LUSB]ERR(L1178):need fip image path\n").
void zrv_vprint_site(const char* tag, int site, const char* format, va_list arguments)
    __attribute__((format(printf, 3, 0)));

// Start-up and shut-down hooks of main; they do nothing and return 0.
int zrv_init(void);
int zrv_uninit(void);

#ifdef __cplusplus
}
#endif
