// Host utilities: logging, fatal exit, folders and file services.
#include "util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Buffer sizes for the /proc link name and its target, as the kernel's PATH_MAX.
constexpr std::size_t kProcPathSize = 4096;
constexpr std::size_t kExePathSize = 4096;

constexpr char kConfigFolderName[] = "pkgburner_config/";
// The six X must stay at the end, since mkdtemp replaces exactly those.
constexpr char kUnpackTemplate[] = "/tmp/tmpdir.XXXXXX";

// Results of `_save_stream_as_file`.
constexpr int kSaveOpenFailed = 363;
constexpr int kSaveWriteFailed = 364;

}  // namespace

zrv_err_tag zrv_make_err_tag(const char* file, int line) {
    const char* base = std::strrchr(file, '/');
    base = base != nullptr ? base + 1 : file;
    zrv_err_tag tag{};
    std::snprintf(tag.text, sizeof tag.text, "ERR[TLS]f(%s)L%d:", base, line);
    return tag;
}

extern "C" {

int zrv_log_out(const char* tag, const char* format, ...) {
    char line[kLogLineSize];
    const std::size_t tag_length = strnlen(tag, kLogTagMax);
    // The tag is copied rather than formatted, so a percent sign in it, which a flow may pass
    // through c_dbgMsg, stays plain text.
    std::memcpy(line, tag, tag_length);
    line[tag_length] = '\0';
    va_list args;
    va_start(args, format);
    // The limit is what the tag left over, at least 256 bytes with the terminator; a longer
    // message is cut.
    std::vsnprintf(line + tag_length, sizeof line - tag_length, format, args);
    va_end(args);
    _OutputDebugString(line);
    return 0;
}

void _OutputDebugString(const char* text) {
    std::fputs(text, stderr);
}

void die(const char* format, ...) {
    std::fputs("error: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    // exit runs the atexit handlers, so an unpack folder taken over by unpack_dir_own is removed
    // on this path too.
    std::exit(1);
}

int _get_path_of_executable(std::string& out) {
    char link_path[kProcPathSize];
    std::snprintf(link_path, sizeof link_path, "/proc/%d/exe", static_cast<int>(getpid()));
    char target[kExePathSize];
    const ssize_t length = readlink(link_path, target, sizeof target);
    if (length < 0) {
        ZRV_LOG_ERR("Fail readlink path(%s), err(%d)\n", link_path, errno);
        return -46;
    }
    // readlink adds no terminator, so the string is built from the returned length.
    out.assign(target, static_cast<std::size_t>(length));
    return 0;
}

int get_path_of_executable(std::string& out) {
    std::string executable;
    if (_get_path_of_executable(executable) != 0) {
        ZRV_LOG_ERR("Fail in get runtime path\n");
        return -308;
    }
    const std::size_t slash = executable.rfind('/');
    if (slash == std::string::npos) {
        ZRV_LOG_ERR("Fail find path delimeter\n");
        return -313;
    }
    // The slash is kept: "/opt/x/prog" gives "/opt/x/pkgburner_config/". `out` is touched only
    // here, after both checks passed.
    out = executable.substr(0, slash + 1) + kConfigFolderName;
    return 0;
}

int create_temp_unique_dir(std::string& out) {
    char path[sizeof kUnpackTemplate];
    // mkdtemp writes the chosen name into its argument, so it needs a writable copy; sizeof brings
    // the terminator along.
    std::memcpy(path, kUnpackTemplate, sizeof kUnpackTemplate);
    if (mkdtemp(path) == nullptr) {
        ZRV_LOG_ERR("Fail create temp dir %s\n", path);
        return -1;
    }
    // The trailing slash lets an item name be appended directly, as the image installer does with
    // its unpack folder.
    out = std::string(path) + "/";
    return 0;
}

// An empty file and a failed stat both give 0, and resource_size treats either as an error.
int64_t get_filesize(const char* path) {
    struct stat info {};
    if (stat(path, &info) != 0) {
        std::fprintf(stderr, "Can't stat %s : %s\n", path, std::strerror(errno));
        return 0;
    }
    return static_cast<int64_t>(info.st_size);
}

bool is_regular_file(const char* path) {
    struct stat info {};
    return stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

void report_open_failure(const char* path) {
    std::fprintf(stderr, "fail in open%s\n", path);
}

int _save_stream_as_file(int32_t size, const char* path, const void* data) {
    FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        report_open_failure(path);
        return kSaveOpenFailed;
    }
    // A negative size counts as 0, which still creates or empties the file.
    const std::size_t length = size > 0 ? static_cast<std::size_t>(size) : 0;
    // With nothing to write, fwrite is skipped and `data` is not used.
    const bool written = length == 0 || std::fwrite(data, 1, length, file) == length;
    // A full disk or an I/O error must not pass as a written file.
    if (std::fclose(file) != 0 || !written) {
        // The condition calls fclose first, so the file is closed even after a short write. What
        // was written so far stays at `path`.
        ZRV_LOG_ERR("Fail write %d bytes to %s\n", static_cast<int>(size), path);
        return kSaveWriteFailed;
    }
    return 0;
}

}  // extern "C"
