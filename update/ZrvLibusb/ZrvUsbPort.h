// Restricting discovery to the board on one physical USB port.
//
// A board changes its device number every time it re-enumerates (ROM, BL2,
// TPL), but stays on its port. With UPDATE_USB_PORT set to a port path as
// Linux names it under /sys/bus/usb/devices ("1-2.3": bus 1, hub port 2,
// port 3), discovery keeps only the device whose bus and device numbers are
// the ones the port's sysfs entry holds right now. UPDATE_SYSFS_ROOT moves
// the sysfs root (default "/sys").
#pragma once

#include <string>

namespace zrv::usb {

enum class PortSetting {
    None,       // UPDATE_USB_PORT unset or empty: every device
    Port,       // a well-formed port path
    Malformed,  // set, but not a port path: no device may be chosen
};

struct PortFilter {
    PortSetting setting = PortSetting::None;
    std::string port;      // the setting's text
    bool occupied = false; // the port's entry names a device right now
    int bus = 0;
    int devnum = 0;
};

// "<bus>-<port>[.<port>]...": decimal numbers without leading zeros, bus
// 1..9999, ports 1..255, at most 7 tiers. Nothing else, so the text can never
// leave the devices folder ("/", "..") when it is joined to a path.
bool port_path_valid(const std::string& text);

// Reads UPDATE_USB_PORT and, for a well-formed port, its busnum and devnum
// files. A port whose entry is missing or unreadable is simply unoccupied.
PortFilter read_port_filter();

// Whether discovery may list the device at bus/devnum under this filter. A
// malformed setting accepts nothing: it never falls back to every device.
bool port_accepts(const PortFilter& filter, int bus, int devnum);

}  // namespace zrv::usb
