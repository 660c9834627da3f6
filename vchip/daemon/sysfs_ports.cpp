#include "daemon/sysfs_ports.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "daemon/whole_file.h"

namespace vchip {

namespace {

constexpr const char* kDevicesFolder = "/bus/usb/devices";

bool WriteText(const std::string& folder, const std::string& name, const std::string& text, std::string& error) {
    return WriteWholeFile(folder + "/" + name, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, error);
}

std::string Hex4(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04x\n", value);
    return text;
}

}  // namespace

SysfsPorts::SysfsPorts(std::string root) : root_(std::move(root)) {}

bool SysfsPorts::Prepare(std::string& error) {
    std::error_code code;
    std::filesystem::remove_all(root_, code);
    std::filesystem::create_directories(root_ + kDevicesFolder, code);
    if (code) {
        error = "cannot create " + root_ + kDevicesFolder + ": " + code.message();
        return false;
    }
    return true;
}

std::string SysfsPorts::PortFolder(const std::string& port) const { return root_ + kDevicesFolder + "/" + port; }

bool SysfsPorts::Publish(const std::string& port, int bus, int devnum, uint16_t vendor, uint16_t product,
                         std::string& error) {
    const std::string folder = PortFolder(port);
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        error = "cannot create " + folder + ": " + std::strerror(errno);
        return false;
    }
    published_.insert(port);
    // devnum last: a reader that sees the new number finds the rest current.
    const std::string devpath = port.substr(port.find('-') + 1) + "\n";
    return WriteText(folder, "busnum", std::to_string(bus) + "\n", error) &&
           WriteText(folder, "devpath", devpath, error) &&
           WriteText(folder, "idVendor", Hex4(vendor), error) &&
           WriteText(folder, "idProduct", Hex4(product), error) &&
           WriteText(folder, "devnum", std::to_string(devnum) + "\n", error);
}

void SysfsPorts::Remove(const std::string& port) {
    if (!published_.erase(port)) return;
    // Port texts are checked port paths: the folder is always inside the tree.
    std::error_code code;
    std::filesystem::remove_all(PortFolder(port), code);
}

void SysfsPorts::RemoveAll() {
    published_.clear();
    std::error_code code;
    std::filesystem::remove_all(root_, code);
}

}  // namespace vchip
