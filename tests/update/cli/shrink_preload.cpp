// Preloaded into `update` by the tests of a file that changes while it is
// sent: CLI_SHRINK_ON_READ=path cuts that file to half its size just before
// the second fread from it, after the command has measured it and sent its
// first piece.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

int reads_of_watched = 0;

bool watched(std::FILE* stream) {
    const char* path = std::getenv("CLI_SHRINK_ON_READ");
    struct stat target {};
    struct stat open_file {};
    return path != nullptr && ::stat(path, &target) == 0 && ::fstat(fileno(stream), &open_file) == 0 &&
           target.st_dev == open_file.st_dev && target.st_ino == open_file.st_ino;
}

}  // namespace

extern "C" size_t fread(void* data, size_t size, size_t count, std::FILE* stream) {
    if (watched(stream) && ++reads_of_watched == 2) {
        struct stat info {};
        const char* path = std::getenv("CLI_SHRINK_ON_READ");
        if (::fstat(fileno(stream), &info) == 0 && ::truncate(path, info.st_size / 2) != 0) {
            // the test sees the file sent whole
        }
    }
    using Fread = size_t (*)(void*, size_t, size_t, std::FILE*);
    auto next = reinterpret_cast<Fread>(dlsym(RTLD_NEXT, "fread"));
    return next != nullptr ? next(data, size, count, stream) : 0;
}
