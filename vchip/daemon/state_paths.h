// Where a daemon keeps its things inside its state folder. The folder is
// shared by `vchip` commands, the daemon and the test fixture.
#pragma once

#include <string>

namespace vchip {

struct StatePaths {
    std::string dir;
    std::string Devfs() const { return dir + "/devfs"; }
    std::string Socket() const { return dir + "/vchip.sock"; }
    std::string Transcript() const { return dir + "/transcript.jsonl"; }
    std::string Lock() const { return dir + "/vchip.lock"; }
    std::string Pid() const { return dir + "/vchip.pid"; }
    std::string Log() const { return dir + "/vchip.log"; }
    std::string Partitions() const { return dir + "/partitions"; }
    // Stands for /sys: the chips' ports under bus/usb/devices/.
    std::string Sysfs() const { return dir + "/sysfs"; }
    // A non-bus entry that keeps the devfs folder non-empty: libusb only
    // takes USB_DEVFS_PATH when the folder holds something.
    std::string DevfsMarker() const { return Devfs() + "/vchip-devfs"; }
};

}  // namespace vchip
