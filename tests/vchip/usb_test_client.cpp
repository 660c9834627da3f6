// A plain libusb-0.1 program for the virtual-chip tests: lists the devices,
// or opens one and performs the operations named on its command line,
// printing one line per operation.
//
//   usb_test_client list
//   usb_test_client [--no-claim] BUS DEVNUM OP...
//     ctrl-in:REQ:VALUE:INDEX:LENGTH[:TIMEOUT]      -> "ctrl-in RESULT HEX"
//     ctrl-out:REQ:VALUE:INDEX:HEX[:TIMEOUT]        -> "ctrl-out RESULT"
//     bulk-out:LENGTH[:TIMEOUT]                     -> "bulk-out RESULT" (bytes i*7+1)
//     bulk-out-hex:HEX[:TIMEOUT]                    -> "bulk-out RESULT"
//     bulk-in:LENGTH[:TIMEOUT]                      -> "bulk-in RESULT HEX"
//     reset                                         -> "reset RESULT"
//     sleep:MICROSECONDS                            -> "sleep"
//     time                                          -> "time MILLISECONDS" (wall clock)
//     time-null                                     -> "time-null RESULT" (no timeval given)
// Numbers are decimal or 0x-hex. Exit status 0 when the device was found.
#include <sys/time.h>
#include <unistd.h>
#include <usb.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_bytes.h"

namespace {

// Used when an operation leaves out its optional timeout field.
constexpr int kDefaultTimeoutMs = 5000;
// Bit 0x80 of an endpoint address marks the device-to-host direction, so this is IN endpoint 1 and
// the next is OUT endpoint 2.
constexpr int kEndpointIn = 0x81;
constexpr int kEndpointOut = 0x02;

// Base 0 lets strtol take the 0x prefix. Text without digits, including an empty field, gives 0.
long Number(const std::string& text) { return std::strtol(text.c_str(), nullptr, 0); }

// Empty fields are kept, also at the end: "ctrl-out:0x50:512:0:" gives five parts with the last
// one empty. That is how a control request without data still passes the field count check in
// RunOperation.
std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon - start));
        if (colon == std::string::npos) return parts;
        start = colon + 1;
    }
}

// The length must not be negative, because it would become a huge size_t; callers turn a failed
// transfer's negative result into 0 first.
std::string Hex(const unsigned char* bytes, int length) {
    return test_bytes::Hex(bytes, static_cast<size_t>(length));
}

using test_bytes::FromHex;

// The seconds are widened before the multiplication, so the product does not overflow where time_t
// is 32 bits. Microseconds below a full millisecond are dropped.
long long NowMs() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

// The index is the position just after the operation's required fields. A field that is present
// but empty counts as 0, not as the default.
int TimeoutOf(const std::vector<std::string>& parts, size_t at) {
    return parts.size() > at ? static_cast<int>(Number(parts[at])) : kDefaultTimeoutMs;
}

// Walks the lists that usb_find_busses and usb_find_devices filled, so main must have called both
// before.
void List() {
    for (usb_bus* bus = usb_get_busses(); bus; bus = bus->next) {
        for (struct usb_device* device = bus->devices; device; device = device->next) {
            std::printf("bus %u devnum %u id %04x:%04x configs %u", bus->location, device->devnum,
                        device->descriptor.idVendor, device->descriptor.idProduct,
                        device->descriptor.bNumConfigurations);
            // A device whose configuration was not read has no config array, so it is listed
            // without endpoints. Only the first alternate setting of the first interface is
            // printed.
            if (device->config && device->config[0].bNumInterfaces > 0) {
                const usb_interface_descriptor& interface = device->config[0].interface[0].altsetting[0];
                std::printf(" endpoints");
                for (int e = 0; e < interface.bNumEndpoints; ++e)
                    std::printf(" %02x/%u", interface.endpoint[e].bEndpointAddress,
                                interface.endpoint[e].wMaxPacketSize);
            }
            std::printf("\n");
        }
    }
}

// Returns 0 once the operation was carried out, even if the transfer failed; the failure shows
// only in the printed result. An unknown name or too few fields falls through to the last branch
// and returns 2. The handle is null when main was given bus 0, so only the operations that do not
// use it fit there.
int RunOperation(usb_dev_handle* handle, const std::string& operation) {
    const std::vector<std::string> parts = Split(operation);
    const std::string& name = parts[0];
    if (name == "ctrl-in" && parts.size() >= 5) {
        // The spare byte keeps the pointer valid when the requested length is 0.
        std::vector<unsigned char> buffer(static_cast<size_t>(Number(parts[4])) + 1);
        // 0xC0 is a device-to-host vendor request addressed to the device; ctrl-out uses 0x40, the
        // same in the other direction.
        const int result = usb_control_msg(handle, 0xC0, static_cast<int>(Number(parts[1])), static_cast<int>(Number(parts[2])),
                                           static_cast<int>(Number(parts[3])), reinterpret_cast<char*>(buffer.data()),
                                           static_cast<int>(Number(parts[4])), TimeoutOf(parts, 5));
        // A failed read prints no bytes but keeps the space before them, as in "ctrl-in -32 ".
        // Expected lines in the tests must contain that trailing space.
        std::printf("ctrl-in %d %s\n", result, Hex(buffer.data(), result > 0 ? result : 0).c_str());
    } else if (name == "ctrl-out" && parts.size() >= 5) {
        std::vector<unsigned char> data = FromHex(parts[4]);
        // Gives empty data a valid pointer; the length passed below leaves this byte out.
        data.push_back(0);
        const int result = usb_control_msg(handle, 0x40, static_cast<int>(Number(parts[1])), static_cast<int>(Number(parts[2])),
                                           static_cast<int>(Number(parts[3])), reinterpret_cast<char*>(data.data()),
                                           static_cast<int>(data.size() - 1), TimeoutOf(parts, 5));
        std::printf("ctrl-out %d\n", result);
    } else if (name == "bulk-out" && parts.size() >= 2) {
        std::vector<char> data(static_cast<size_t>(Number(parts[1])));
        // The cast keeps the low 8 bits: the bytes start 1, 8, 15, and index 37 gives 260, stored
        // as 4. Tests rebuild the same sequence to know what was sent.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 1);
        const int result = usb_bulk_write(handle, kEndpointOut, data.data(), static_cast<int>(data.size()), TimeoutOf(parts, 2));
        std::printf("bulk-out %d\n", result);
    } else if (name == "bulk-out-hex" && parts.size() >= 2) {
        std::vector<unsigned char> data = FromHex(parts[1]);
        data.push_back(0);
        const int result = usb_bulk_write(handle, kEndpointOut, reinterpret_cast<char*>(data.data()),
                                          static_cast<int>(data.size() - 1), TimeoutOf(parts, 2));
        std::printf("bulk-out %d\n", result);
    } else if (name == "bulk-in" && parts.size() >= 2) {
        std::vector<unsigned char> buffer(static_cast<size_t>(Number(parts[1])) + 1);
        const int result = usb_bulk_read(handle, kEndpointIn, reinterpret_cast<char*>(buffer.data()),
                                         static_cast<int>(Number(parts[1])), TimeoutOf(parts, 2));
        std::printf("bulk-in %d %s\n", result, Hex(buffer.data(), result > 0 ? result : 0).c_str());
    } else if (name == "reset") {
        std::printf("reset %d\n", usb_reset(handle));
    } else if (name == "sleep" && parts.size() >= 2) {
        usleep(static_cast<useconds_t>(Number(parts[1])));
        std::printf("sleep\n");
    } else if (name == "time") {
        std::printf("time %lld\n", NowMs());
    } else if (name == "time-null") {
        // Through a plain pointer: the header marks the argument non-null, so a
        // direct call with null is refused by the compiler and by UBSan.
        int (*volatile time_of_day)(timeval*, void*) = &gettimeofday;
        // The volatile pointer also keeps the compiler from turning this back into a direct call.
        std::printf("time-null %d\n", time_of_day(nullptr, nullptr));
    } else {
        std::fprintf(stderr, "unknown operation %s\n", operation.c_str());
        return 2;
    }
    // Output to a pipe is block buffered, so without the flush the finished lines would be lost if
    // a later operation hung and the process were killed.
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The order matters: the device search goes through the buses found by the call before it.
    usb_init();
    usb_find_busses();
    usb_find_devices();
    int first = 1;
    bool claim = true;
    if (argc > first && std::string(argv[first]) == "--no-claim") {
        claim = false;
        ++first;
    }
    if (argc > first && std::string(argv[first]) == "list") {
        List();
        return 0;
    }
    // Operations are optional: with only BUS and DEVNUM the program opens, claims, releases and
    // closes.
    if (argc < first + 2) {
        std::fprintf(stderr, "usage: usb_test_client list | [--no-claim] BUS DEVNUM OP...\n");
        return 2;
    }
    // Operations that need no device (sleep, time) may come with bus 0.
    const unsigned bus_number = static_cast<unsigned>(Number(argv[first]));
    const unsigned devnum = static_cast<unsigned>(Number(argv[first + 1]));
    // The search does not stop at a match, so the last device with these numbers would be used.
    struct usb_device* found = nullptr;
    for (usb_bus* bus = usb_get_busses(); bus; bus = bus->next)
        for (struct usb_device* device = bus->devices; device; device = device->next)
            if (bus->location == bus_number && device->devnum == devnum) found = device;
    // Stays null for bus 0, where DEVNUM is still required on the command line but has no effect.
    usb_dev_handle* handle = nullptr;
    if (bus_number != 0) {
        if (!found) {
            std::printf("no device\n");
            return 1;
        }
        handle = usb_open(found);
        if (!handle) {
            std::printf("open failed %s\n", usb_strerror());
            return 1;
        }
        if (claim) {
            // A failed claim is only reported. The operations still run, and the release is
            // attempted as well.
            const int claimed = usb_claim_interface(handle, 0);
            std::printf("claim %d\n", claimed);
        }
    }
    int status = 0;
    // Stops at the first operation that was not recognised, but goes on after a failed transfer.
    for (int i = first + 2; i < argc && status == 0; ++i) status = RunOperation(handle, argv[i]);
    if (handle) {
        // The interface is released while the handle is still open. This also happens after an
        // unrecognised operation, so "release" ends the output of every run that claimed.
        if (claim) std::printf("release %d\n", usb_release_interface(handle, 0));
        usb_close(handle);
    }
    return status;
}
