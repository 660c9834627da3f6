// The usbfs bridge, preloaded into the program under test. Descriptors of
// device files under the virtual devfs are plain files (libusb reads their
// descriptors with read()); every usbfs ioctl on them becomes a message to
// the daemon, and URB completion is kept here so libusb's reap loop costs no
// round trip. Every other descriptor goes to the real functions untouched.
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <utility>

#include "bridge/bridge_wire.h"
#include "bridge/bulk_batch.h"
#include "bridge/daemon_link.h"
#include "bridge/device_files.h"
#include "bridge/real_functions.h"
#include "bridge/virtual_clock.h"

namespace vchip::bridge {

namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerUs = 1000;
constexpr uint8_t kEndpointIn = 0x80;
// Everything below HandleUsbfs runs inside ioctl(), which has looked the
// descriptor up with its identity check (Writable) already: one fstat per call.
constexpr bool kCheckedByIoctl = true;

int Fail(int error) {
    errno = error;
    return -1;
}

struct Target {
    int bus = 0;
    int devnum = 0;
    bool announce = false;
};

// Looks the descriptor up and marks it announced; the "open" goes out first.
bool PrepareTarget(int fd, Target& target, bool announce) {
    bool found = WithDeviceFile(fd, [&](DeviceFile& file) {
        target.bus = file.bus;
        target.devnum = file.devnum;
        target.announce = announce && !file.announced;
        if (announce) file.announced = true;
    }, kCheckedByIoctl);
    if (!found) return false;
    if (target.announce) {
        wire::Request open;
        open.type = wire::MessageType::Open;
        open.bus = target.bus;
        open.devnum = target.devnum;
        open.handle = fd;
        Post(open);  // the request that caused it follows on the same stream
    }
    return true;
}

wire::Request MakeRequest(wire::MessageType type, int fd, const Target& target) {
    wire::Request request;
    request.type = type;
    request.bus = target.bus;
    request.devnum = target.devnum;
    request.handle = fd;
    return request;
}

int SimpleRequest(int fd, const Target& target, wire::MessageType type, uint32_t number) {
    wire::Request request = MakeRequest(type, fd, target);
    request.number = number;
    const Answer answer = Exchange(request, {});
    if (answer.response.result < 0) return Fail(-answer.response.result);
    return answer.response.result;
}

// A time-out of 0 waits for ever on usbfs: the caller blocks, without using
// the processor, until a signal ends it. Advancing virtual time in a loop
// instead would spin at full speed.
[[noreturn]] void WaitForever() {
    for (;;) ::pause();
}

void WaitOutTimeout(uint32_t timeout_ms) {
    if (timeout_ms == 0) WaitForever();
    WaitFor(static_cast<int64_t>(timeout_ms) * kNsPerMs);
}

int Control(int fd, const Target& target, usbdevfs_ctrltransfer* control) {
    if (!control) return Fail(EFAULT);
    wire::Request request = MakeRequest(wire::MessageType::Control, fd, target);
    request.request_type = control->bRequestType;
    request.request = control->bRequest;
    request.value = control->wValue;
    request.index = control->wIndex;
    request.length = control->wLength;
    request.timeout = static_cast<int32_t>(control->timeout);
    const bool in = (control->bRequestType & kEndpointIn) != 0;
    if (control->wLength > 0 && !control->data) return Fail(EFAULT);
    auto* data = static_cast<uint8_t*>(control->data);
    std::span<const uint8_t> payload;
    std::span<uint8_t> in_buffer;
    if (in)
        in_buffer = {data, control->wLength};
    else
        payload = {data, control->wLength};
    const Answer answer = Exchange(request, payload, in_buffer);
    if (answer.response.flags & wire::kFlagStalled) {
        WaitOutTimeout(control->timeout);
        return Fail(ETIMEDOUT);
    }
    if (answer.response.result < 0) return Fail(-answer.response.result);
    if (in && !answer.payload.empty())
        std::memcpy(data, answer.payload.data(), std::min<size_t>(answer.payload.size(), control->wLength));
    return answer.response.result;
}

// A paced chip's link carries one transfer after the other at its rate: the
// URB completes once its bytes have had their time on the link. The host's
// own work between URBs overlaps the link time (the link may run up to
// kLinkCreditNs behind before it counts as idle), so a late wake-up from one
// sleep is made up by the following URBs and the long-run rate is the link's.
// In real time the process sleeps only once the link is kMinSleepNs ahead (a
// sleep per 16 KiB URB would cost more than the URB on a busy machine); under
// virtual time the wait advances the process's clock instead, exactly.
constexpr int64_t kLinkCreditNs = 50 * kNsPerMs;
constexpr int64_t kMinSleepNs = 2 * kNsPerMs;

// The link of each device (bus, devnum) this process used: `update` opens
// the device anew for every request, the link stays.
std::mutex g_links_lock;
std::map<std::pair<int, int>, int64_t> g_link_free_ns;  // busy until (monotonic, virtual)

void OccupyLink(const Target& target, uint64_t link_ns) {
    if (link_ns == 0) return;
    const timespec real = RealClock(CLOCK_MONOTONIC);
    const int64_t now = static_cast<int64_t>(real.tv_sec) * 1'000'000'000 + real.tv_nsec + VirtualOffsetNs();
    int64_t done = now;
    {
        std::lock_guard<std::mutex> guard(g_links_lock);
        int64_t& free_at = g_link_free_ns[{target.bus, target.devnum}];
        if (free_at + kLinkCreditNs < now) free_at = now;
        free_at += static_cast<int64_t>(link_ns);
        done = free_at;
    }
    if (VirtualTimeEnabled() || done - now >= kMinSleepNs) WaitFor(done - now);
}

int SubmitUrb(int fd, const Target& target, usbdevfs_urb* urb) {
    if (!urb) return Fail(EFAULT);
    if (urb->type != USBDEVFS_URB_TYPE_BULK && urb->type != USBDEVFS_URB_TYPE_INTERRUPT) return Fail(EINVAL);
    if (urb->buffer_length < 0 || (urb->buffer_length > 0 && !urb->buffer)) return Fail(EINVAL);
    wire::Request request = MakeRequest(wire::MessageType::Bulk, fd, target);
    request.number = urb->endpoint;
    request.transfer_length = static_cast<uint32_t>(urb->buffer_length);
    request.timeout = BulkCallTimeout();
    const bool in = (urb->endpoint & kEndpointIn) != 0;
    auto* data = static_cast<uint8_t*>(urb->buffer);
    const auto length = static_cast<size_t>(urb->buffer_length);
    wire::UrbResult result;
    if (const auto batched = BatchedAnswer(fd, request, *urb)) {
        result = *batched;
    } else {
        std::span<const uint8_t> payload;
        std::span<uint8_t> in_buffer;
        if (in)
            in_buffer = {data, length};
        else
            payload = {data, length};
        const Answer answer = Exchange(request, payload, in_buffer);
        result = {answer.response.result, answer.response.flags, answer.response.link_ns};
        if (in && result.result >= 0 && !answer.payload.empty())
            std::memcpy(data, answer.payload.data(), std::min(answer.payload.size(), length));
    }
    const bool stalled = (result.flags & wire::kFlagStalled) != 0;
    if (!stalled && result.result < 0) return Fail(-result.result);
    urb->status = 0;
    urb->actual_length = stalled ? 0 : result.result;
    urb->error_count = 0;
    if (!stalled) OccupyLink(target, result.link_ns);
    const bool known = WithDeviceFile(fd, [&](DeviceFile& file) {
        if (stalled)
            file.pending.push_back(urb);
        else
            file.completed.push_back(urb);
    }, kCheckedByIoctl);
    if (!known) return Fail(ENODEV);
    return 0;
}

int ReapUrb(int fd, void* argument) {
    if (!argument) return Fail(EFAULT);
    usbdevfs_urb* reaped = nullptr;
    WithDeviceFile(fd, [&](DeviceFile& file) {
        if (!file.completed.empty()) {
            reaped = file.completed.front();
            file.completed.pop_front();
        }
    }, kCheckedByIoctl);
    if (!reaped) return Fail(EAGAIN);
    *static_cast<void**>(argument) = reaped;
    return 0;
}

int DiscardUrb(int fd, usbdevfs_urb* urb) {
    bool found = false;
    WithDeviceFile(fd, [&](DeviceFile& file) {
        auto position = std::find(file.pending.begin(), file.pending.end(), urb);
        if (position == file.pending.end()) return;
        file.pending.erase(position);
        urb->status = -ENOENT;  // what a killed URB reports on usbfs
        urb->actual_length = 0;
        file.completed.push_back(urb);
        found = true;
    }, kCheckedByIoctl);
    return found ? 0 : Fail(EINVAL);
}

int HandleUsbfs(int fd, unsigned long request, void* argument) {
    Target target;
    if (request == USBDEVFS_CONNECTINFO) {
        if (!PrepareTarget(fd, target, false)) return Fail(EBADF);
        if (!argument) return Fail(EFAULT);
        auto* info = static_cast<usbdevfs_connectinfo*>(argument);
        info->devnum = static_cast<unsigned int>(target.devnum);
        info->slow = 0;
        return 0;
    }
    switch (request) {
        case USBDEVFS_IOCTL:
            // libusb asks every device for hub port information while it
            // scans; with no driver bound to the interface usbfs says ENOTTY.
            return PrepareTarget(fd, target, false) ? Fail(ENOTTY) : Fail(EBADF);
        case USBDEVFS_REAPURBNDELAY:
        case USBDEVFS_REAPURB:
            return ReapUrb(fd, argument);
        case USBDEVFS_DISCARDURB:
            return DiscardUrb(fd, static_cast<usbdevfs_urb*>(argument));
        default:
            break;
    }
    if (!PrepareTarget(fd, target, true)) return Fail(EBADF);
    switch (request) {
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE: {
            if (!argument) return Fail(EFAULT);
            const auto type = request == USBDEVFS_CLAIMINTERFACE ? wire::MessageType::Claim : wire::MessageType::Release;
            return SimpleRequest(fd, target, type, *static_cast<unsigned int*>(argument));
        }
        case USBDEVFS_CONTROL:
            return Control(fd, target, static_cast<usbdevfs_ctrltransfer*>(argument));
        case USBDEVFS_SUBMITURB:
            return SubmitUrb(fd, target, static_cast<usbdevfs_urb*>(argument));
        case USBDEVFS_RESET:
            return SimpleRequest(fd, target, wire::MessageType::Reset, 0);
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESETEP:
            return 0;  // nothing halts in the model
        case USBDEVFS_SETCONFIGURATION:
            return argument && *static_cast<unsigned int*>(argument) == 1 ? 0 : Fail(EINVAL);
        case USBDEVFS_GETDRIVER:
            return Fail(ENODATA);  // no kernel driver is bound to the interface
        default:
            return Fail(ENOTTY);
    }
}

// The device files are real files, so the kernel already applies their mode
// and owner to the open itself; what the bridge adds is usbfs's rule for the
// descriptor: libusb falls back to a read-only open, on which every ioctl
// fails with EPERM.
int OpenCommon(int fd, const char* path, int flags) {
    int bus = 0;
    int devnum = 0;
    if (fd >= 0 && ParseDevicePath(path, bus, devnum))
        RegisterDeviceFile(fd, bus, devnum, (flags & O_ACCMODE) != O_RDONLY);
    return fd;
}

bool Writable(int fd) {
    bool writable = false;
    WithDeviceFile(fd, [&](DeviceFile& file) { writable = file.writable; });
    return writable;
}

mode_t ModeArgument(int flags, va_list arguments) {
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) return static_cast<mode_t>(va_arg(arguments, int));
    return 0;
}

// Device descriptors of ours that are set in `set`; they are removed from it.
int TakeDeviceFds(int count, fd_set* set, int* fds, int capacity) {
    int taken = 0;
    if (!set) return 0;
    for (int fd = 0; fd < count && fd < FD_SETSIZE; ++fd) {
        if (FD_ISSET(fd, set) && IsDeviceFile(fd)) {
            FD_CLR(fd, set);
            if (taken < capacity) fds[taken++] = fd;
        }
    }
    return taken;
}

bool HasCompletion(int fd) {
    bool ready = false;
    WithDeviceFile(fd, [&](DeviceFile& file) { ready = !file.completed.empty(); });
    return ready;
}

}  // namespace

}  // namespace vchip::bridge

using namespace vchip::bridge;
namespace wire = vchip::wire;

extern "C" {

int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    if (!IsDeviceFile(fd)) return Real().ioctl(fd, request, argument);
    if (!Writable(fd)) return Fail(EPERM);
    return HandleUsbfs(fd, request, argument);
}

int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = ModeArgument(flags, arguments);
    va_end(arguments);
    return OpenCommon(Real().open(path, flags, mode), path, flags);
}

int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = ModeArgument(flags, arguments);
    va_end(arguments);
    return OpenCommon(Real().open64(path, flags, mode), path, flags);
}

int close(int fd) {
    if (auto file = ForgetDeviceFile(fd); file && file->announced) {
        wire::Request request;
        request.type = wire::MessageType::Close;
        request.bus = file->bus;
        request.devnum = file->devnum;
        request.handle = fd;
        Post(request);
    }
    return Real().close(fd);
}

// libusb waits for URB completion with select() on the device descriptor:
// ours is "writable" once a URB of it can be reaped. Without a completion the
// time-out passes in virtual time, or really.
int select(int count, fd_set* read_set, fd_set* write_set, fd_set* error_set, timeval* timeout) {
    constexpr int kCapacity = 16;
    int read_fds[kCapacity];
    int write_fds[kCapacity];
    int error_fds[kCapacity];
    fd_set read_copy;
    fd_set write_copy;
    fd_set error_copy;
    if (read_set) read_copy = *read_set;
    if (write_set) write_copy = *write_set;
    if (error_set) error_copy = *error_set;
    const int device_reads = TakeDeviceFds(count, read_set ? &read_copy : nullptr, read_fds, kCapacity);
    const int device_writes = TakeDeviceFds(count, write_set ? &write_copy : nullptr, write_fds, kCapacity);
    const int device_errors = TakeDeviceFds(count, error_set ? &error_copy : nullptr, error_fds, kCapacity);
    const bool any_device = device_reads + device_writes + device_errors > 0;
    bool other_fds = false;
    for (int fd = 0; fd < count && fd < FD_SETSIZE && !other_fds; ++fd)
        other_fds = (read_set && FD_ISSET(fd, &read_copy)) || (write_set && FD_ISSET(fd, &write_copy)) ||
                    (error_set && FD_ISSET(fd, &error_copy));

    if (!any_device && (other_fds || !VirtualTimeEnabled() || !timeout))
        return Real().select(count, read_set, write_set, error_set, timeout);

    int ready = 0;
    fd_set write_ready;
    FD_ZERO(&write_ready);
    for (int i = 0; i < device_writes; ++i) {
        if (HasCompletion(write_fds[i])) {
            FD_SET(write_fds[i], &write_ready);
            ++ready;
        }
    }
    if (other_fds) {
        timeval zero{0, 0};
        const int others = Real().select(count, read_set ? &read_copy : nullptr, write_set ? &write_copy : nullptr,
                                         error_set ? &error_copy : nullptr, ready > 0 ? &zero : timeout);
        if (others < 0) return others;
        ready += others;
    } else if (ready == 0) {
        if (timeout)
            WaitFor(static_cast<int64_t>(timeout->tv_sec) * 1000000000 + static_cast<int64_t>(timeout->tv_usec) * kNsPerUs);
        else
            WaitForever();
        if (read_set) FD_ZERO(&read_copy);
        if (write_set) FD_ZERO(&write_copy);
        if (error_set) FD_ZERO(&error_copy);
    }
    for (int i = 0; i < device_writes; ++i)
        if (FD_ISSET(write_fds[i], &write_ready)) FD_SET(write_fds[i], &write_copy);
    if (read_set) *read_set = read_copy;
    if (write_set) *write_set = write_copy;
    if (error_set) *error_set = error_copy;
    if (timeout && ready == 0) *timeout = timeval{0, 0};
    return ready;
}

// libusb-0.1 entry points, wrapped to learn the time-out of the URBs they
// submit and to fetch the answers to all of them in one round trip (see
// bulk_batch.h); the real functions do all the work.
int usb_bulk_write(void* handle, int endpoint, const char* bytes, int size, int timeout) {
    if (!Real().usb_bulk_write) return -ENOSYS;
    BeginBulkCall(bytes, size, timeout);
    const int result = Real().usb_bulk_write(handle, endpoint, bytes, size, timeout);
    EndBulkCall();
    return result;
}

int usb_bulk_read(void* handle, int endpoint, char* bytes, int size, int timeout) {
    if (!Real().usb_bulk_read) return -ENOSYS;
    BeginBulkCall(bytes, size, timeout);
    const int result = Real().usb_bulk_read(handle, endpoint, bytes, size, timeout);
    EndBulkCall();
    return result;
}

}  // extern "C"
