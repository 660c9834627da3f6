// Console output of `update`. Every tagged message of the tool goes to standard
// output through zrv_printf; the tag is printed by the caller as its own piece.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// printf to standard output; no prefix, no newline, nothing filtered.
// Returns what vprintf returns (characters written, negative on an output error).
int zrv_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Start-up and shut-down hooks of main; they do nothing and return 0.
int zrv_init(void);
int zrv_uninit(void);

#ifdef __cplusplus
}
#endif
