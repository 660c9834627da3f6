// Where boards come and go: a source of port events whose descriptor joins
// the driver's poll, so an arrival is seen at once instead of at the next
// look. Two back-ends behind one interface:
//   - libudev's monitor (usb_device add/remove/change) on the real /sys;
//   - inotify on $UPDATE_SYSFS_ROOT/bus/usb/devices (the virtual chip's
//     tree, and tests).
// An event only says which port to look at again; what the port holds is
// always read from the tree itself. Events can be lost (a full queue, a
// udev daemon that is not running), so the driver keeps a slow rescan.
#pragma once

#include <memory>
#include <string>
#include <vector>

struct port_event {
    std::string port;   // as named under bus/usb/devices (not checked)
    bool left = false;  // the entry went (the board was unplugged or re-enumerates)
};

class port_events {
public:
    virtual ~port_events() = default;
    // Readable when events are pending; -1 when there is no source.
    virtual int fd() const = 0;
    // Takes what is pending now (never blocks). `everything` is set when
    // events were lost and every port must be looked at.
    virtual void read(std::vector<port_event>& events, bool& everything) = 0;
    // Called at each rescan: a source whose folder was missing may begin now.
    virtual void refresh() {}
    // "udev" or "inotify", for messages.
    virtual const char* name() const = 0;
};

// The source for `sysfs_root`: inotify when it is not "/sys", else the udev
// monitor. Null with a reason when neither can be made (the driver then
// looks at the ports by its rescan alone).
std::unique_ptr<port_events> port_events_open(const std::string& sysfs_root, std::string& error);
