// One burn per port on this machine, whichever process asks: a lock file per
// port (and sysfs root), held with flock by the driver and inherited by the
// burn it starts, so it holds as long as either lives.
//
// The file goes when the burn ends, without ever letting two burns hold one
// port: it is only removed by a process that holds its lock, and a process
// that has just locked it checks that the name still leads to the file it
// locked (else it was removed meanwhile, and it tries again with the new
// one). A release first lets go of the burn's lock, then locks the file
// afresh: when that fails, something the burn left behind (or the next
// burn) holds it, and the file stays.
#pragma once

#include <string>

class port_lock {
public:
    port_lock() = default;
    port_lock(const port_lock&) = delete;
    port_lock& operator=(const port_lock&) = delete;
    port_lock(port_lock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
    port_lock& operator=(port_lock&& other) noexcept;
    ~port_lock();

    // Takes the lock of `port`; false with a message when another burn holds
    // it or the lock cannot be made.
    bool acquire(const std::string& sysfs_root, const std::string& port, std::string& error);
    // Lets the lock go and removes its file when nobody holds it any more.
    void release();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::string path_;
};

// Folder of the lock files: $BURN_ALL_LOCK_DIR, else $XDG_RUNTIME_DIR/burn-all,
// else /tmp/burn-all-UID.
std::string port_lock_dir();
