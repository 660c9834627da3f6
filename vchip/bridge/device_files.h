// The bridge's table of open device files of the virtual devfs: which file
// descriptor stands for which bus and device number, and the URBs that the
// process submitted on it.
#pragma once

#include <linux/usbdevice_fs.h>
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace vchip::bridge {

struct DeviceFile {
    int bus = 0;
    int devnum = 0;
    dev_t device = 0;  // identity of the open file, to notice a reused descriptor
    ino_t inode = 0;
    bool writable = true;                    // opened for writing: usbfs takes ioctls only then
    bool announced = false;                  // "open" sent to the daemon
    std::deque<usbdevfs_urb*> completed;     // reapable
    std::vector<usbdevfs_urb*> pending;      // never answered; only a discard ends them
};

// Parses "<USB_DEVFS_PATH>/BBB/DDD" into bus and device number.
bool ParseDevicePath(const char* path, int& bus, int& devnum);

// Registers a freshly opened descriptor of a device file.
void RegisterDeviceFile(int fd, int bus, int devnum, bool writable);
// Forgets a descriptor; returns the entry it had, if any.
std::optional<DeviceFile> ForgetDeviceFile(int fd);
// Runs `action` on the entry of fd under the table's lock; false when fd is
// not a device file of ours (or was closed behind our back and reused: an
// fstat tells, which `identity_checked` skips for a descriptor that this
// same call into the bridge has checked already).
template <typename Action>
bool WithDeviceFile(int fd, Action&& action, bool identity_checked = false);
bool IsDeviceFile(int fd);

// Implementation detail of WithDeviceFile.
DeviceFile* LockDeviceFile(int fd, bool identity_checked);
void UnlockDeviceFiles();

template <typename Action>
bool WithDeviceFile(int fd, Action&& action, bool identity_checked) {
    DeviceFile* file = LockDeviceFile(fd, identity_checked);
    if (!file) return false;
    action(*file);
    UnlockDeviceFiles();
    return true;
}

}  // namespace vchip::bridge
