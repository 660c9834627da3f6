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
    const std::string devpath = port.substr(port.find('-') + 1) + "\n";
    const auto write_entry = [&](const std::string& where) {
        // devnum last: a reader that sees the new number finds the rest current.
        return WriteText(where, "busnum", std::to_string(bus) + "\n", error) &&
               WriteText(where, "devpath", devpath, error) && WriteText(where, "idVendor", Hex4(vendor), error) &&
               WriteText(where, "idProduct", Hex4(product), error) &&
               WriteText(where, "devnum", std::to_string(devnum) + "\n", error);
    };
    if (published_.count(port)) return write_entry(folder);
    // A new entry is made whole beside the others and renamed into place, so
    // a watcher that sees the name appear finds every file in it. The dot
    // name is no port path: nobody takes it for a device.
    const std::string aside = root_ + kDevicesFolder + "/.new-" + port;
    std::error_code code;
    std::filesystem::remove_all(aside, code);
    if (::mkdir(aside.c_str(), 0755) != 0) {
        error = "cannot create " + aside + ": " + std::strerror(errno);
        return false;
    }
    if (!write_entry(aside)) {
        std::filesystem::remove_all(aside, code);
        return false;
    }
    std::filesystem::remove_all(folder, code);  // left by a chip of an earlier run
    if (::rename(aside.c_str(), folder.c_str()) != 0) {
        error = "cannot create " + folder + ": " + std::strerror(errno);
        std::filesystem::remove_all(aside, code);
        return false;
    }
    published_.insert(port);
    return true;
}

void SysfsPorts::Remove(const std::string& port) {
    if (!published_.erase(port)) return;
    // Port texts are checked port paths: the folder is always inside the
    // tree. Renamed away first, so the entry goes at once and whole.
    const std::string gone = root_ + kDevicesFolder + "/.gone-" + port;
    std::error_code code;
    std::filesystem::remove_all(gone, code);
    const std::string& doomed = ::rename(PortFolder(port).c_str(), gone.c_str()) == 0 ? gone : PortFolder(port);
    std::filesystem::remove_all(doomed, code);
}

void SysfsPorts::RemoveAll() {
    published_.clear();
    std::error_code code;
    std::filesystem::remove_all(root_, code);
}

}  // namespace vchip
