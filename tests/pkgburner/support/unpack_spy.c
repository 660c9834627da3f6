/* Test-only preload library for pkgburner runs. It reports each folder that
 * mkdtemp creates (so a test can find and remove the unpack folder of its own
 * run while other tests run beside it) and can make chosen calls fail:
 *   ZRV_SPY_MKDTEMP_LOG=file   append each created folder path and a newline
 *   ZRV_SPY_MKDTEMP_FAIL=1     mkdtemp fails with EACCES
 *   ZRV_SPY_FOPEN_FAIL=path    fopen of exactly this path fails with EACCES
 *   ZRV_SPY_SHRINK_ON_OPEN=path  fopen of this path first cuts the file to
 *                              half its size, as if it changed after a stat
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

FILE* fopen(const char* path, const char* mode) {
    if (blocked(path)) {
        errno = EACCES;
        return NULL;
    }
    fopen_fn real = (fopen_fn)dlsym(RTLD_NEXT, "fopen");
    return real(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    if (blocked(path)) {
        errno = EACCES;
        return NULL;
    }
    fopen_fn real = (fopen_fn)dlsym(RTLD_NEXT, "fopen64");
    return real(path, mode);
}
