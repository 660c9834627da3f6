#include "output_file.h"

#include <sys/stat.h>
#include <unistd.h>

namespace zrv::cli {

bool DumpFile::open(const char* path) {
    file_ = std::fopen(path, "wb");
    if (file_ == nullptr) return false;
    path_ = path;
    struct stat info {};
    regular_ = fstat(fileno(file_), &info) == 0 && S_ISREG(info.st_mode);
    return true;
}

std::size_t DumpFile::write(const void* data, std::size_t length) {
    return file_ != nullptr ? std::fwrite(data, 1, length, file_) : 0;
}

bool DumpFile::finish() {
    if (file_ == nullptr) return false;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!closed && regular_) ::unlink(path_.c_str());
    return closed;
}

void DumpFile::discard() {
    if (file_ == nullptr) return;
    std::fclose(file_);
    file_ = nullptr;
    if (regular_) ::unlink(path_.c_str());
}

}  // namespace zrv::cli
