/*
 * Link-time replacements for the libusb-0.1 calls, the tick and the sleep let the calling code run
 * against a byte script. Control and bulk calls all end in transfer(), which advances one shared
 * cursor, so the order of calls decides which bytes each gets. ScriptUsb rewinds the cursor, count
 * and clock, and keeps only a pointer, so the script must outlive the transfers.
 */
#include "scripted_usb.h"

#include <unistd.h>
#include <usb.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ZrvTick.h"

namespace {

constexpr uint8_t kFail = 0xFF;
constexpr uint8_t kWhole = 0xFE;

const uint8_t* g_script = nullptr;
std::size_t g_left = 0;
std::size_t g_transfers = 0;
uint64_t g_clock_us = 0;

struct usb_bus g_bus{};
struct usb_device g_device{};
int g_handle_token = 0;

// The outcome of one transfer of `length` bytes: a negative error, or the
// count moved (IN: copied into `data`).
int transfer(char* data, int length, bool in) {
    // Counted before the script is checked, so failed transfers count too.
    ++g_transfers;
    if (g_left == 0) return -ETIMEDOUT;
    const uint8_t fate = *g_script++;
    --g_left;
    if (fate == kFail) return -EPIPE;
    const int count = fate == kWhole ? std::max(length, 0) : std::min(length, static_cast<int>(fate));
    if (in && count > 0) {
        // With count 8 and 3 script bytes left, 3 are copied, 5 are zeroed, and the next transfer
        // times out.
        const std::size_t taken = std::min(g_left, static_cast<std::size_t>(count));
        std::memcpy(data, g_script, taken);
        std::memset(data + taken, 0, static_cast<std::size_t>(count) - taken);
        g_script += taken;
        g_left -= taken;
    }
    return count;
}

}  // namespace

namespace fuzz {

void ScriptUsb(const uint8_t* script, std::size_t size) {
    g_script = script;
    g_left = size;
    g_transfers = 0;
    g_clock_us = 0;
}

std::size_t UsbTransfers() { return g_transfers; }

}  // namespace fuzz

extern "C" {

// Repeated calls store the same values; the zero-initialised next pointers end both lists after
// one entry.
void usb_init(void) {
    std::strcpy(g_bus.dirname, "001");
    g_bus.location = 1;
    g_bus.devices = &g_device;
    std::strcpy(g_device.filename, "002");
    g_device.bus = &g_bus;
    g_device.devnum = 2;
    g_device.descriptor.idVendor = 0x5A3C;
    g_device.descriptor.idProduct = 0xC003;
}
int usb_find_busses(void) { return 1; }
int usb_find_devices(void) { return 1; }
struct usb_bus* usb_get_busses(void) { return &g_bus; }

// The handle is just a non-null address; no function here reads through it.
usb_dev_handle* usb_open(struct usb_device*) { return reinterpret_cast<usb_dev_handle*>(&g_handle_token); }
int usb_close(usb_dev_handle*) { return 0; }
int usb_claim_interface(usb_dev_handle*, int) { return 0; }
int usb_release_interface(usb_dev_handle*, int) { return 0; }
int usb_reset(usb_dev_handle*) { return 0; }
char* usb_strerror(void) { return const_cast<char*>("scripted failure"); }

// Bit 7 of requesttype marks an IN request; only then is bytes written.
int usb_control_msg(usb_dev_handle*, int requesttype, int, int, int, char* bytes, int size, int) {
    return transfer(bytes, size, (requesttype & 0x80) != 0);
}
int usb_bulk_read(usb_dev_handle*, int, char* bytes, int size, int) { return transfer(bytes, size, true); }
int usb_bulk_write(usb_dev_handle*, int, const char*, int size, int) { return transfer(nullptr, size, false); }

// The request layer's tick and every sleep of `update`, on the script's clock.
uint32_t timeGetTime(void) { return static_cast<uint32_t>(g_clock_us / 1000); }
uint32_t GetTickCount(void) { return timeGetTime(); }
// Microseconds accumulate, so two 500 us sleeps advance the tick by 1; transfers take no time.
int usleep(useconds_t microseconds) {
    g_clock_us += microseconds;
    return 0;
}

}  // extern "C"
