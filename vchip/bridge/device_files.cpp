/*
 * Keeps a process-wide map from descriptor number to DeviceFile and recognises device paths under
 * the virtual devfs. An open goes through ParseDevicePath and then RegisterDeviceFile; later calls
 * reach the entry between LockDeviceFile and UnlockDeviceFiles, and a close takes it out with
 * ForgetDeviceFile. One mutex guards the whole map, and since it is not recursive, code that holds
 * it must not look up a descriptor again.
 */
#include "bridge/device_files.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vchip::bridge {

namespace {

struct Table {
    std::mutex lock;
    std::unordered_map<int, DeviceFile> files;
};

// Never destroyed: close() may still be called while the process exits.
Table& TheTable() {
    static Table* table = new Table;
    return *table;
}

struct Prefixes {
    std::string given;     // USB_DEVFS_PATH as set
    std::string resolved;  // its real path
};

const Prefixes& DevfsPrefixes() {
    // Computed once, on the first parse, so later changes to the environment have no effect. Both
    // strings stay empty unless USB_DEVFS_PATH and VCHIP_SOCKET are set, and ParseAfter matches
    // nothing against an empty prefix.
    static const Prefixes prefixes = [] {
        Prefixes result;
        const char* path = std::getenv("USB_DEVFS_PATH");
        if (!path || !std::getenv("VCHIP_SOCKET")) return result;
        result.given = path;
        while (result.given.size() > 1 && result.given.back() == '/') result.given.pop_back();
        char resolved[PATH_MAX];
        if (realpath(path, resolved)) result.resolved = resolved;
        return result;
    }();
    return prefixes;
}

bool ParseNumber(const char*& cursor, int& number) {
    if (*cursor < '0' || *cursor > '9') return false;
    long value = 0;
    while (*cursor >= '0' && *cursor <= '9') {
        value = value * 10 + (*cursor - '0');
        // Tested after each digit, so a long run of digits cannot overflow value: 100000 passes,
        // 100001 fails.
        if (value > 100000) return false;
        ++cursor;
    }
    number = static_cast<int>(value);
    return true;
}

// With prefix /tmp/usb, the path /tmp/usb/001/004 gives bus 1 and devnum 4, while
// /tmp/usb/001/004x fails at the last test. bus may already be written when the result is false.
bool ParseAfter(const char* path, const std::string& prefix, int& bus, int& devnum) {
    if (prefix.empty() || std::strncmp(path, prefix.c_str(), prefix.size()) != 0) return false;
    const char* cursor = path + prefix.size();
    if (*cursor++ != '/') return false;
    if (!ParseNumber(cursor, bus) || *cursor++ != '/') return false;
    if (!ParseNumber(cursor, devnum)) return false;
    return *cursor == '\0';
}

}  // namespace

bool ParseDevicePath(const char* path, int& bus, int& devnum) {
    if (!path) return false;
    const Prefixes& prefixes = DevfsPrefixes();
    return ParseAfter(path, prefixes.given, bus, devnum) || ParseAfter(path, prefixes.resolved, bus, devnum);
}

void RegisterDeviceFile(int fd, int bus, int devnum, bool writable) {
    struct stat status {};
    if (fstat(fd, &status) != 0) return;
    Table& table = TheTable();
    std::lock_guard<std::mutex> guard(table.lock);
    DeviceFile file;
    file.bus = bus;
    file.devnum = devnum;
    file.writable = writable;
    file.device = status.st_dev;
    file.inode = status.st_ino;
    // Replaces an entry left under the same number, including its URB lists.
    table.files[fd] = std::move(file);
}

std::optional<DeviceFile> ForgetDeviceFile(int fd) {
    Table& table = TheTable();
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = table.files.find(fd);
    if (found == table.files.end()) return std::nullopt;
    DeviceFile file = std::move(found->second);
    table.files.erase(found);
    return file;
}

// A non-null result leaves the mutex locked: the caller must finish with UnlockDeviceFiles and not
// use the pointer after it. On null the mutex is already released.
DeviceFile* LockDeviceFile(int fd, bool identity_checked) {
    Table& table = TheTable();
    table.lock.lock();
    auto found = table.files.find(fd);
    if (found == table.files.end()) {
        table.lock.unlock();
        return nullptr;
    }
    if (identity_checked) return &found->second;
    struct stat status {};
    if (fstat(fd, &status) != 0 || status.st_dev != found->second.device || status.st_ino != found->second.inode) {
        // The descriptor was closed without us and now names another file.
        table.files.erase(found);
        table.lock.unlock();
        return nullptr;
    }
    return &found->second;
}

void UnlockDeviceFiles() { TheTable().lock.unlock(); }

// Looks at the number alone, without the fstat comparison of LockDeviceFile.
bool IsDeviceFile(int fd) {
    Table& table = TheTable();
    std::lock_guard<std::mutex> guard(table.lock);
    return table.files.count(fd) != 0;
}

}  // namespace vchip::bridge
