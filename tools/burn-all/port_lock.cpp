#include "port_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The sysfs root in the file name, so two virtual buses never share locks:
// FNV-1a, stable between builds and processes.
std::string root_tag(const std::string& root) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : root) hash = (hash ^ c) * 0x100000001b3ull;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// The folder exists, is ours, is not a link and only we can write it: in a
// shared /tmp another user could have made it first.
bool own_folder(const std::string& dir, std::string& error) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot make the lock folder " + dir + ": " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 022) != 0) {
        error = "the lock folder " + dir + " is not a folder of this user's that only it can write";
        return false;
    }
    return true;
}

}  // namespace

std::string port_lock_dir() {
    if (const char* dir = std::getenv("BURN_ALL_LOCK_DIR"); dir != nullptr && *dir != '\0') return dir;
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run != '\0') {
        return std::string(run) + "/burn-all";
    }
    return "/tmp/burn-all-" + std::to_string(::geteuid());
}

port_lock& port_lock::operator=(port_lock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

port_lock::~port_lock() { release(); }

namespace {

// Whether `fd` is the file that `path` names now.
bool still_named(int fd, const std::string& path) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// How often a lock whose file was removed under it is tried again; each
// removal needs a burn that ended, so a few suffice.
constexpr int kLockAttempts = 8;

}  // namespace

void port_lock::release() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    // The burn's lock is gone unless a process it left still holds it.
    const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && still_named(fd, path_)) ::unlink(path_.c_str());
    ::close(fd);
}

bool port_lock::acquire(const std::string& sysfs_root, const std::string& port, std::string& error) {
    release();
    const std::string dir = port_lock_dir();
    if (!own_folder(dir, error)) return false;
    char root[PATH_MAX];
    const std::string tag = root_tag(::realpath(sysfs_root.c_str(), root) != nullptr ? root : sysfs_root);
    const std::string path = dir + "/" + port + "@" + tag + ".lock";
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            error = "cannot open the lock file " + path + ": " + std::strerror(errno);
            return false;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int why = errno;
            ::close(fd);
            error = why == EWOULDBLOCK ? "another burn is running on port " + port + " (lock " + path + ")"
                                       : "cannot lock " + path + ": " + std::strerror(why);
            return false;
        }
        // Removed (and perhaps made again) by a burn that ended meanwhile.
        if (!still_named(fd, path)) {
            ::close(fd);
            continue;
        }
        fd_ = fd;
        path_ = path;
        return true;
    }
    error = "cannot lock " + path + ": it keeps being removed";
    return false;
}
