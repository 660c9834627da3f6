// The chips' entries in a sysfs tree of the state folder, laid out as Linux
// lays out /sys/bus/usb/devices/<port>/: busnum, devnum, devpath, idVendor,
// idProduct. Line tools find the board on a port there, so every file is
// replaced atomically (written aside, renamed): a reader sees the old number
// or the new one, never half of one. A port's folder comes and goes whole
// (made aside and renamed in, renamed away and then removed), so a watcher
// of the devices folder never finds an entry half made or half removed.
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace vchip {

class SysfsPorts {
public:
    // `root` is the folder standing for /sys.
    explicit SysfsPorts(std::string root);

    // Creates the tree's folders, first removing a tree left by a daemon that
    // was killed. False with a message when it cannot.
    bool Prepare(std::string& error);
    // Writes (or updates) the port's entry.
    bool Publish(const std::string& port, int bus, int devnum, uint16_t vendor, uint16_t product,
                 std::string& error);
    // The device left the port: its folder goes.
    void Remove(const std::string& port);
    // Removes the whole tree.
    void RemoveAll();
    std::string Root() const { return root_; }

private:
    std::string PortFolder(const std::string& port) const;

    std::string root_;
    std::set<std::string> published_;
};

}  // namespace vchip
