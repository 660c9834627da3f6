/*
 * Replaces a file's content in one step by filling a sibling and renaming it over the target,
 * which stays as it was if the writing fails.
 */
#include "daemon/whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vchip {

bool WriteWholeFile(const std::string& path, std::span<const uint8_t> bytes, std::string& error) {
    const auto slash = path.rfind('/');
    // "a/b" becomes "a/.new-b". The same folder means the same file system, which rename needs.
    // Without a slash, npos + 1 wraps to 0 and the folder part is empty.
    const std::string temporary = path.substr(0, slash + 1) + ".new-" + path.substr(slash + 1);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot create " + temporary + ": " + std::strerror(errno);
        return false;
    }
    const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace vchip
