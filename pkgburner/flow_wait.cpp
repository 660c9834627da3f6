#include "flow_wait.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace {

// SYSFS_MAGIC of <linux/magic.h>: sysfs sends no change reports.
constexpr long kSysfsMagic = 0x62656572;
// A sysfs value fits one page; more is not read.
constexpr std::size_t kMostText = 4096;
// Even where changes are reported the file is read again this often, so a
// report lost while the port's folder came back costs one slice at most.
constexpr int kEventSliceMs = 100;
// Reports that change nothing here (another port in the same folder) wake a
// call at most this often.
constexpr int kMostWakeups = 256;
// Folders above a missing one looked at to learn the file system.
constexpr int kMostLevels = 8;

std::optional<std::string> read_text(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text(kMostText, '\0');
    std::size_t used = 0;
    while (used < text.size()) {
        const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(used);
    return text;
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Whether `folder`, or the nearest folder above it that exists, is on sysfs.
bool on_sysfs(std::string folder) {
    for (int level = 0; level < kMostLevels; ++level) {
        struct statfs info {};
        if (::statfs(folder.c_str(), &info) == 0) return static_cast<long>(info.f_type) == kSysfsMagic;
        if (folder == "/" || folder == ".") return false;
        folder = folder_of(folder);
    }
    return false;
}

void drain(int fd) {
    alignas(inotify_event) char buffer[4096];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
}

}  // namespace

double flow_wait_clock() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

flow_wait_result flow_wait_file_change(const std::string& path, const std::optional<std::string>& known,
                                       int milliseconds) {
    milliseconds = std::clamp(milliseconds, 0, kFlowWaitMostMs);
    const std::string folder = folder_of(path);
    const int events = on_sysfs(folder) ? -1 : ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const double deadline = flow_wait_clock() + milliseconds / 1000.0;
    // Time still to wait by count: each slice that passes without a report
    // takes its length from it, whatever the clock says.
    int budget = milliseconds;
    flow_wait_result result;
    for (int wakeups = 0;;) {
        if (events >= 0) {
            // The port's folder leaves and comes back with the board: its
            // parent tells of its return, and it is watched anew each round.
            ::inotify_add_watch(events, folder_of(folder).c_str(),
                                IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR);
            ::inotify_add_watch(events, folder.c_str(),
                                IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM |
                                    IN_DELETE_SELF | IN_ONLYDIR);
        }
        result.text = read_text(path);
        result.changed = result.text != known;
        if (result.changed) break;
        const double left_ms = std::min<double>(budget, std::ceil((deadline - flow_wait_clock()) * 1000));
        if (left_ms <= 0 || wakeups >= kMostWakeups) break;
        if (events >= 0) {
            const int slice = static_cast<int>(std::min<double>(left_ms, kEventSliceMs));
            pollfd wait{events, POLLIN, 0};
            const int ready = ::poll(&wait, 1, slice);
            if (ready < 0) break;  // a signal: the flow sees it at once
            if (ready == 0) {
                budget -= slice;
            } else {
                drain(events);
                result.events = true;
                ++wakeups;
            }
        } else {
            const int slice = static_cast<int>(std::min<double>(left_ms, kFlowWaitPollSliceMs));
            const timespec pause{0, slice * 1000000L};
            if (::nanosleep(&pause, nullptr) != 0) break;
            budget -= slice;
        }
    }
    if (events >= 0) ::close(events);
    return result;
}

extern "C" {

int c_wait_file_change(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    std::optional<std::string> known;
    if (!lua_isnoneornil(L, 2)) {
        std::size_t length = 0;
        const char* text = luaL_checklstring(L, 2, &length);
        known.emplace(text, length);
    }
    const double asked = luaL_optnumber(L, 3, 0);
    const int milliseconds = std::isfinite(asked) ? static_cast<int>(std::clamp<double>(asked, 0, kFlowWaitMostMs)) : 0;
    const flow_wait_result result = flow_wait_file_change(path, known, milliseconds);
    if (result.text) {
        lua_pushlstring(L, result.text->data(), result.text->size());
    } else {
        lua_pushnil(L);
    }
    lua_pushboolean(L, result.changed ? 1 : 0);
    return 2;
}

int c_monotonic_clock(lua_State* L) {
    lua_pushnumber(L, flow_wait_clock());
    return 1;
}

}  // extern "C"
