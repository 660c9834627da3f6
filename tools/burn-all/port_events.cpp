#include "port_events.h"

#include <libudev.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// inotify: the devices folder, whose entries come whole (made aside and
// renamed in) and go whole. The files of an entry are not watched: the
// device number changes at every re-enumeration of a burn, which the driver
// has no use for, and the ids of a device never change under one entry.
constexpr uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ONLYDIR;

class inotify_events final : public port_events {
public:
    explicit inotify_events(std::string root) : devices_(std::move(root) + "/bus/usb/devices") {}
    ~inotify_events() override {
        if (fd_ >= 0) ::close(fd_);
    }

    bool open(std::string& error) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) {
            error = std::string("inotify: ") + std::strerror(errno);
            return false;
        }
        refresh();
        return true;
    }

    int fd() const override { return fd_; }
    const char* name() const override { return "inotify"; }

    // The devices folder may not exist yet (the virtual chip not started).
    void refresh() override {
        if (folder_watch_ >= 0) return;
        folder_watch_ = ::inotify_add_watch(fd_, devices_.c_str(), kFolderMask);
    }

    void read(std::vector<port_event>& events, bool& everything) override {
        alignas(inotify_event) char buffer[16384];
        while (true) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                take(*event, events, everything);
            }
        }
    }

private:
    void take(const inotify_event& event, std::vector<port_event>& events, bool& everything) {
        if (event.mask & IN_Q_OVERFLOW) {
            everything = true;
            return;
        }
        if (event.wd != folder_watch_) return;
        if (event.mask & (IN_IGNORED | IN_DELETE_SELF)) {
            // The tree went (the virtual chip stopped): watched again at a rescan.
            folder_watch_ = -1;
            everything = true;
            return;
        }
        if (event.len == 0) return;
        const std::string port = event.name;
        if (port.empty() || port[0] == '.') return;  // made aside, not an entry yet
        events.push_back({port, (event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0});
    }

    const std::string devices_;
    int fd_ = -1;
    int folder_watch_ = -1;
};

class udev_events final : public port_events {
public:
    ~udev_events() override {
        if (monitor_ != nullptr) udev_monitor_unref(monitor_);
        if (udev_ != nullptr) udev_unref(udev_);
    }

    bool open(std::string& error) {
        udev_ = udev_new();
        if (udev_ != nullptr) monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
        if (monitor_ == nullptr || udev_monitor_filter_add_match_subsystem_devtype(monitor_, "usb", "usb_device") < 0 ||
            udev_monitor_enable_receiving(monitor_) < 0) {
            error = "udev: cannot watch USB devices";
            return false;
        }
        fd_ = udev_monitor_get_fd(monitor_);
        return fd_ >= 0;
    }

    int fd() const override { return fd_; }
    const char* name() const override { return "udev"; }

    void read(std::vector<port_event>& events, bool&) override {
        // The monitor's socket is non-blocking: null once nothing is pending.
        while (udev_device* device = udev_monitor_receive_device(monitor_)) {
            const char* sysname = udev_device_get_sysname(device);
            const char* action = udev_device_get_action(device);
            if (sysname != nullptr) {
                events.push_back({sysname, action != nullptr && std::strcmp(action, "remove") == 0});
            }
            udev_device_unref(device);
        }
    }

private:
    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    int fd_ = -1;
};

}  // namespace

std::unique_ptr<port_events> port_events_open(const std::string& sysfs_root, std::string& error) {
    if (sysfs_root != "/sys") {
        auto source = std::make_unique<inotify_events>(sysfs_root);
        if (!source->open(error)) return nullptr;
        return source;
    }
    auto source = std::make_unique<udev_events>();
    if (!source->open(error)) return nullptr;
    return source;
}
