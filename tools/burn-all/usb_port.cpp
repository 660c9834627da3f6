/*
 * Finds boards in boot mode by reading the vendor and product ids that sysfs keeps for each USB
 * device. The listing tests every folder entry with the single-port check, which first rejects
 * names that are not port paths. Nothing is cached, so each call sees the devices of that moment.
 */
#include "usb_port.h"

#include "ZrvUsbPort.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// A sysfs id file holds four hex digits and a line break.
bool read_id(const fs::path& path, unsigned& value) {
    std::ifstream file(path);
    std::string text;
    if (!(file >> text) || text.empty() || text.size() > 4) return false;
    char* end = nullptr;
    const unsigned long number = std::strtoul(text.c_str(), &end, 16);
    if (*end != '\0') return false;
    value = static_cast<unsigned>(number);
    return true;
}

}  // namespace

bool usb_port_valid(std::string_view port) { return zrv::usb::port_path_valid(std::string(port)); }

std::string usb_sysfs_root() {
    // A variable set to nothing counts as not set.
    const char* root = std::getenv("UPDATE_SYSFS_ROOT");
    return root != nullptr && *root != '\0' ? root : "/sys";
}

bool usb_port_has_boot_device(const std::string& sysfs_root, const std::string& port) {
    // Checked before the name becomes part of a path.
    if (!usb_port_valid(port)) return false;
    const fs::path device = fs::path(sysfs_root) / "bus/usb/devices" / port;
    unsigned vendor = 0;
    unsigned product = 0;
    return read_id(device / "idVendor", vendor) && read_id(device / "idProduct", product) &&
           vendor == kBootVendor && product == kBootProduct;
}

std::vector<std::string> usb_boot_ports(const std::string& sysfs_root) {
    std::vector<std::string> ports;
    std::error_code error;
    // A missing folder or a failed step ends the loop without an exception.
    for (fs::directory_iterator it(fs::path(sysfs_root) / "bus/usb/devices", error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (usb_port_has_boot_device(sysfs_root, name)) ports.push_back(name);
    }
    // Directory order is unspecified. The sort compares text, so "1-10" comes before "1-2".
    std::sort(ports.begin(), ports.end());
    return ports;
}
