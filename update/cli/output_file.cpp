#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zrv::cli {

namespace {

constexpr mode_t kNewFileMode = 0666;  // narrowed by the umask, as fopen does

}  // namespace

bool DumpFile::open(const char* path) {
    // O_EXCL tells a file made now from anything already at the path (it
    // also refuses to follow a link there); those are opened as they are.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
    if (fd >= 0) {
        file_ = ::fdopen(fd, "wb");
        if (file_ == nullptr) {
            ::close(fd);
            ::unlink(path);
            return false;
        }
        struct stat info {};
        created_ = ::fstat(fd, &info) == 0;
        device_ = info.st_dev;
        inode_ = info.st_ino;
    } else if (errno == EEXIST) {
        file_ = std::fopen(path, "wb");
    }
    if (file_ == nullptr) return false;
    path_ = path;
    return true;
}

std::size_t DumpFile::write(const void* data, std::size_t length) {
    return file_ != nullptr ? std::fwrite(data, 1, length, file_) : 0;
}

void DumpFile::remove_if_ours() {
    struct stat now {};
    if (!created_ || ::lstat(path_.c_str(), &now) != 0) return;
    if (!S_ISREG(now.st_mode) || now.st_dev != device_ || now.st_ino != inode_) return;
    removed_ = ::unlink(path_.c_str()) == 0;
}

bool DumpFile::finish() {
    if (file_ == nullptr) return false;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!closed) remove_if_ours();
    return closed;
}

void DumpFile::discard() {
    if (file_ == nullptr) return;
    std::fclose(file_);
    file_ = nullptr;
    remove_if_ours();
}

}  // namespace zrv::cli
