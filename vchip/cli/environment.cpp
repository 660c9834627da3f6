/*
 * Builds the variables that point a program at the virtual chips of one state folder. The folder's
 * paths come from StatePaths. LD_PRELOAD and ASAN_OPTIONS may already hold something, so Joined
 * puts our part in front of the current value instead of replacing it. The bridge library is
 * looked up from the running executable's own path.
 */
#include "cli/environment.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "daemon/state_paths.h"

namespace vchip {

namespace {

constexpr const char* kBridgeName = "libvchip_bridge.so";

bool Exists(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

std::string Joined(const char* name, const std::string& ours, char separator) {
    const char* current = std::getenv(name);
    if (!current || !*current) return ours;
    const std::string existing = current;
    // Ours already in front stays as it is, so nested runs do not pile up copies: "ours:b" is
    // kept, "b" becomes "ours:b".
    if (existing == ours || existing.rfind(ours + separator, 0) == 0) return existing;
    return ours + separator + existing;
}

}  // namespace

std::string BridgeLibraryPath() {
    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) return kBridgeName;
    // readlink does not terminate what it writes.
    self[length] = '\0';
    std::string folder(self);
    folder.erase(folder.rfind('/'));
    for (const std::string& candidate : {folder + "/" + kBridgeName, folder + "/../lib/vchip/" + kBridgeName})
        if (Exists(candidate)) return candidate;
    return folder + "/" + kBridgeName;
}

std::vector<std::pair<std::string, std::string>> ChipEnvironment(const std::string& dir) {
    const StatePaths paths{dir};
    return {
        {"USB_DEVFS_PATH", paths.Devfs()},
        {"LD_PRELOAD", Joined("LD_PRELOAD", BridgeLibraryPath(), ':')},
        {"VCHIP_VIRTUAL_TIME", "1"},
        {"VCHIP_SOCKET", paths.Socket()},
        {"VCHIP_DIR", dir},
        {"VCHIP_TRANSCRIPT", paths.Transcript()},
        // Where `update` reads the ports (UPDATE_USB_PORT) instead of /sys.
        {"UPDATE_SYSFS_ROOT", paths.Sysfs()},
        // The preloaded bridge comes before a sanitized program's runtime.
        {"ASAN_OPTIONS", Joined("ASAN_OPTIONS", "verify_asan_link_order=0", ':')},
    };
}

}  // namespace vchip
