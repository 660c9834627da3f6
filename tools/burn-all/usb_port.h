// USB ports as Linux names them under /sys/bus/usb/devices ("1-2.3": bus 1,
// port 2 of the root hub, port 3 of the hub behind it). A board keeps its
// port while its device number changes at every re-enumeration, so the port
// is what a burn follows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Boot-mode ids of the chip.
constexpr unsigned kBootVendor = 0x5A3C;
constexpr unsigned kBootProduct = 0xC003;

// A port path: BUS-PORT[.PORT]... with numbers only (so it is also a safe
// file name), by the rule `update` applies to UPDATE_USB_PORT. Root hubs
// ("usb1") and interfaces ("1-2:1.0") are not ports.
bool usb_port_valid(std::string_view port);

// The sysfs root that update reads too: $UPDATE_SYSFS_ROOT, else /sys.
std::string usb_sysfs_root();

// Whether the device on `port` (under `sysfs_root`) has the boot-mode ids.
bool usb_port_has_boot_device(const std::string& sysfs_root, const std::string& port);

// The ports that hold a boot-mode device now, in name order.
std::vector<std::string> usb_boot_ports(const std::string& sysfs_root);
