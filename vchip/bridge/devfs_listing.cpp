// Folder listings of the virtual devfs come out in ascending number order.
// libusb-0.1 lists buses and devices in the order readdir() gives them,
// which on a disk file system is a hash order; sorted, every run sees the
// chips in the same order, as the kernel's usbfs lists them.
#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <dlfcn.h>

namespace {

struct Listing {
    std::vector<dirent> entries;
    size_t next = 0;
};

struct Listings {
    std::mutex lock;
    std::unordered_map<DIR*, Listing> open;
};

Listings& TheListings() {
    static Listings* listings = new Listings;
    return *listings;
}

template <typename Function>
Function Next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

using OpendirFunction = DIR* (*)(const char*);
using ReaddirFunction = dirent* (*)(DIR*);
using ClosedirFunction = int (*)(DIR*);

bool AllDigits(const char* name) {
    if (!*name) return false;
    for (; *name; ++name)
        if (*name < '0' || *name > '9') return false;
    return true;
}

bool ComesFirst(const dirent& left, const dirent& right) {
    if (AllDigits(left.d_name) && AllDigits(right.d_name))
        return std::strtol(left.d_name, nullptr, 10) < std::strtol(right.d_name, nullptr, 10);
    return std::strcmp(left.d_name, right.d_name) < 0;
}

// The devfs folder itself or one of its bus folders.
bool IsDevfsFolder(const char* path) {
    const char* devfs = std::getenv("USB_DEVFS_PATH");
    if (!path || !devfs || !*devfs || !std::getenv("VCHIP_SOCKET")) return false;
    std::string root = devfs;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    std::string wanted = path;
    while (wanted.size() > 1 && wanted.back() == '/') wanted.pop_back();
    if (wanted == root) return true;
    if (wanted.compare(0, root.size() + 1, root + "/") != 0) return false;
    return AllDigits(wanted.c_str() + root.size() + 1);
}

}  // namespace

extern "C" {

DIR* opendir(const char* path) {
    static const auto real_opendir = Next<OpendirFunction>("opendir");
    static const auto real_readdir = Next<ReaddirFunction>("readdir");
    DIR* folder = real_opendir(path);
    if (!folder || !IsDevfsFolder(path)) return folder;
    Listing listing;
    while (dirent* entry = real_readdir(folder)) listing.entries.push_back(*entry);
    std::sort(listing.entries.begin(), listing.entries.end(), ComesFirst);
    Listings& listings = TheListings();
    std::lock_guard<std::mutex> guard(listings.lock);
    listings.open[folder] = std::move(listing);
    return folder;
}

dirent* readdir(DIR* folder) {
    static const auto real_readdir = Next<ReaddirFunction>("readdir");
    {
        Listings& listings = TheListings();
        std::lock_guard<std::mutex> guard(listings.lock);
        auto found = listings.open.find(folder);
        if (found != listings.open.end()) {
            Listing& listing = found->second;
            return listing.next < listing.entries.size() ? &listing.entries[listing.next++] : nullptr;
        }
    }
    return real_readdir(folder);
}

// Same records on 64-bit Linux; a program may list with either call.
static_assert(sizeof(dirent) == sizeof(dirent64), "dirent and dirent64 differ");
dirent64* readdir64(DIR* folder) { return reinterpret_cast<dirent64*>(readdir(folder)); }

int closedir(DIR* folder) {
    static const auto real_closedir = Next<ClosedirFunction>("closedir");
    {
        Listings& listings = TheListings();
        std::lock_guard<std::mutex> guard(listings.lock);
        listings.open.erase(folder);
    }
    return real_closedir(folder);
}

}  // extern "C"
