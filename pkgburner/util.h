// Small services of the flow host: the log line and its tags, the fatal exit,
// the config and unpack folders, and three file services. Everything reports
// through its result; only `die` ends the process.
#pragma once

#include <cstdint>
#include <string>

// Information tag; also the tag of Lua error text.
inline constexpr const char kMsgTag[] = "MSG[TLS]";

// Tag, at most this many characters of it, then the message: one line of at
// most kLogLineSize - 1 characters.
inline constexpr std::size_t kLogTagMax = 96;
inline constexpr std::size_t kLogLineSize = kLogTagMax + 256;
// Room for the formatted error tag "ERR[TLS]f(<file>)L<line>:".
inline constexpr std::size_t kErrTagSize = 128;

// The error tag formatted with the reporting source file (base name) and line.
struct zrv_err_tag {
    char text[kErrTagSize];
};
zrv_err_tag zrv_make_err_tag(const char* file, int line);

extern "C" {

// Writes the tag (cut to 96 characters, copied as text) followed directly by
// the formatted message, cut so the whole line fits 351 characters, to stderr.
// No line break is added. Always returns 0.
int zrv_log_out(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes the text to stderr unchanged.
void _OutputDebugString(const char* text);

// Writes "error: ", the message and a line break to stderr; exits with status 1.
[[noreturn]] void die(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Fills `out` with the executable's folder followed by "pkgburner_config/".
// 0, -308 (executable path unknown) or -313 (no "/" in it).
int get_path_of_executable(std::string& out);

// Fills `out` with the executable's absolute path read from /proc/<pid>/exe.
// 0 or -46.
int _get_path_of_executable(std::string& out);

// Creates a fresh folder from "/tmp/tmpdir.XXXXXX" (owner access only) and sets
// `out` to its path with a trailing "/". 0, or non-zero with `out` unchanged.
int create_temp_unique_dir(std::string& out);

// Size of the file at `path` (links followed), or 0 when it cannot be examined.
int64_t get_filesize(const char* path);

// True when `path`, links followed, names a regular file.
bool is_regular_file(const char* path);

// Writes "fail in open" and the path on the standard error stream.
void report_open_failure(const char* path);

// Writes `size` bytes of `data` as the file `path` (created or truncated).
// 0; 363 when the file cannot be opened; 364 when writing or closing fails.
int _save_stream_as_file(int32_t size, const char* path, const void* data);

}  // extern "C"

// Logs with the error tag of the calling source line.
#define ZRV_LOG_ERR(...) zrv_log_out(zrv_make_err_tag(__FILE__, __LINE__).text, __VA_ARGS__)
