/* Test-only preload library for pkgburner runs. It reports each folder that
 * mkdtemp creates (so a test can find and remove the unpack folder of its own
 * run while other tests run beside it) and can make chosen calls fail:
 *   ZRV_SPY_MKDTEMP_LOG=file   append each created folder path and a newline
 *   ZRV_SPY_MKDTEMP_FAIL=1     mkdtemp fails with EACCES
 *   ZRV_SPY_FOPEN_FAIL=path    fopen of exactly this path fails with EACCES
 *   ZRV_SPY_SHRINK_ON_OPEN=path  fopen of this path first cuts the file to
 *                              half its size, as if it changed after a stat
 *   ZRV_SPY_CHANGE_BETWEEN_READS=path  once the file opened with fopen under
 *                              this path has been read to its end, the next
 *                              read from its start first flips its last byte,
 *                              as if it changed between two readings
 *   ZRV_SPY_CHANGE_ON_START_READ=n  with the above: instead, the n-th read
 *                              from the start flips the byte first
 *   ZRV_SPY_CHANGE_OFFSET=k    the byte flipped is byte k, not the last one
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

typedef char* (*mkdtemp_fn)(char*);
typedef FILE* (*fopen_fn)(const char*, const char*);
typedef ssize_t (*pread_fn)(int, void*, size_t, off_t);

char* mkdtemp(char* template_path) {
    if (getenv("ZRV_SPY_MKDTEMP_FAIL") != NULL) {
        errno = EACCES;
        return NULL;
    }
    mkdtemp_fn real = (mkdtemp_fn)dlsym(RTLD_NEXT, "mkdtemp");
    char* made = real(template_path);
    const char* log = getenv("ZRV_SPY_MKDTEMP_LOG");
    if (made != NULL && log != NULL) {
        int descriptor = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (descriptor >= 0) {
            size_t length = strlen(made);
            if (write(descriptor, made, length) != (ssize_t)length || write(descriptor, "\n", 1) != 1) {
                /* the test notices a missing line */
            }
            close(descriptor);
        }
    }
    return made;
}

static int names(const char* variable, const char* path) {
    const char* target = getenv(variable);
    return target != NULL && path != NULL && strcmp(path, target) == 0;
}

static int blocked(const char* path) {
    if (names("ZRV_SPY_SHRINK_ON_OPEN", path)) {
        struct stat info;
        if (stat(path, &info) == 0 && truncate(path, info.st_size / 2) != 0) {
            /* the test sees the whole file read */
        }
    }
    return names("ZRV_SPY_FOPEN_FAIL", path);
}

static int watched_fd = -1;
static char watched_path[4096];
static int read_to_end = 0;
static int start_reads = 0;

static FILE* watch(FILE* file, const char* path) {
    if (file != NULL && names("ZRV_SPY_CHANGE_BETWEEN_READS", path) && strlen(path) < sizeof watched_path) {
        watched_fd = fileno(file);
        strcpy(watched_path, path);
        read_to_end = 0;
        start_reads = 0;
    }
    return file;
}

static void flip_byte(void) {
    int descriptor = open(watched_path, O_RDWR | O_CLOEXEC);
    struct stat info;
    unsigned char byte;
    if (descriptor < 0) return;
    const char* chosen = getenv("ZRV_SPY_CHANGE_OFFSET");
    off_t at = -1;
    if (fstat(descriptor, &info) == 0 && info.st_size > 0) at = chosen != NULL ? atoll(chosen) : info.st_size - 1;
    if (at >= 0 && pread(descriptor, &byte, 1, at) == 1) {
        byte ^= 0xFF;
        if (pwrite(descriptor, &byte, 1, at) != 1) {
            /* the test sees the image accepted */
        }
    }
    close(descriptor);
}

static ssize_t spied_pread(const char* name, int descriptor, void* data, size_t length, off_t offset) {
    pread_fn real = (pread_fn)dlsym(RTLD_NEXT, name);
    if (descriptor != watched_fd || watched_fd < 0) return real(descriptor, data, length, offset);
    const char* nth = getenv("ZRV_SPY_CHANGE_ON_START_READ");
    if (offset == 0 && (nth != NULL ? ++start_reads == atoi(nth) : read_to_end)) {
        flip_byte();
        watched_fd = -1;
    }
    ssize_t got = real(descriptor, data, length, offset);
    struct stat info;
    if (got > 0 && fstat(descriptor, &info) == 0 && offset + got >= info.st_size) read_to_end = 1;
    return got;
}

ssize_t pread(int descriptor, void* data, size_t length, off_t offset) {
    return spied_pread("pread", descriptor, data, length, offset);
}

ssize_t pread64(int descriptor, void* data, size_t length, off_t offset) {
    return spied_pread("pread64", descriptor, data, length, offset);
}

FILE* fopen(const char* path, const char* mode) {
    if (blocked(path)) {
        errno = EACCES;
        return NULL;
    }
    fopen_fn real = (fopen_fn)dlsym(RTLD_NEXT, "fopen");
    return watch(real(path, mode), path);
}

FILE* fopen64(const char* path, const char* mode) {
    if (blocked(path)) {
        errno = EACCES;
        return NULL;
    }
    fopen_fn real = (fopen_fn)dlsym(RTLD_NEXT, "fopen64");
    return watch(real(path, mode), path);
}
