// The port filter of discovery: the UPDATE_USB_PORT text, checked, and the
// bus and device numbers its sysfs entry holds.
#include "ZrvUsbPort.h"

#include <cstdio>
#include <cstdlib>

namespace zrv::usb {

namespace {

constexpr char kPortVariable[] = "UPDATE_USB_PORT";
constexpr char kSysfsVariable[] = "UPDATE_SYSFS_ROOT";
constexpr char kDefaultSysfs[] = "/sys";
constexpr char kDevicesFolder[] = "/bus/usb/devices/";

constexpr long kMaxBus = 9999;
constexpr long kMaxPort = 255;
// USB allows at most five hubs between the root and a device, so a port path
// has at most six tiers below the bus; one more is tolerated.
constexpr int kMaxTiers = 7;
// Longer than any valid path: "9999-" and seven "255." parts.
constexpr std::size_t kMaxPortText = 40;
// Bus and device numbers are at most 4 digits; room for a newline and more.
constexpr std::size_t kNumberFileSize = 32;
constexpr long kMaxDevnum = 127;

// Reads one decimal number without sign or leading zero at text[at...],
// moving `at` past it; false when there is none or it exceeds `max`.
bool read_decimal(const std::string& text, std::size_t& at, long max, long& value) {
    const std::size_t start = at;
    value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        value = value * 10 + (text[at] - '0');
        if (value > max) return false;
        ++at;
    }
    return at > start && text[start] != '0';
}

// A sysfs number file: decimal digits and an optional trailing newline.
bool read_number_file(const std::string& path, long max, int& out) {
    FILE* file = std::fopen(path.c_str(), "re");
    if (!file) return false;
    char text[kNumberFileSize] = {};
    const std::size_t got = std::fread(text, 1, sizeof(text) - 1, file);
    std::fclose(file);
    std::size_t length = got;
    if (length > 0 && text[length - 1] == '\n') --length;
    if (length == 0) return false;
    long value = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
        if (value > max) return false;
    }
    out = static_cast<int>(value);
    return true;
}

}  // namespace

bool port_path_valid(const std::string& text) {
    if (text.empty() || text.size() > kMaxPortText) return false;
    std::size_t at = 0;
    long number = 0;
    if (!read_decimal(text, at, kMaxBus, number) || at >= text.size() || text[at] != '-') return false;
    ++at;
    for (int tier = 1;; ++tier) {
        if (tier > kMaxTiers || !read_decimal(text, at, kMaxPort, number)) return false;
        if (at == text.size()) return true;
        if (text[at] != '.') return false;
        ++at;
    }
}

PortFilter read_port_filter() {
    PortFilter filter;
    const char* port = std::getenv(kPortVariable);
    if (port == nullptr || *port == '\0') return filter;
    filter.port = port;
    if (!port_path_valid(filter.port)) {
        filter.setting = PortSetting::Malformed;
        return filter;
    }
    filter.setting = PortSetting::Port;
    const char* root = std::getenv(kSysfsVariable);
    const std::string entry = std::string(root && *root ? root : kDefaultSysfs) + kDevicesFolder + filter.port;
    int bus = 0;
    int devnum = 0;
    if (read_number_file(entry + "/busnum", kMaxBus, bus) && read_number_file(entry + "/devnum", kMaxDevnum, devnum)) {
        filter.occupied = true;
        filter.bus = bus;
        filter.devnum = devnum;
    }
    return filter;
}

bool port_accepts(const PortFilter& filter, int bus, int devnum) {
    switch (filter.setting) {
        case PortSetting::None:
            return true;
        case PortSetting::Port:
            return filter.occupied && filter.bus == bus && filter.devnum == devnum;
        case PortSetting::Malformed:
            return false;
    }
    return false;
}

}  // namespace zrv::usb
