// Requests that bypass the control-code dispatchers: chunked memory access,
// the chip password and a chip-information page. Each opens its own link on
// a discovery reference, sends its transfers and closes the link again.
#include <errno.h>

#include "ZrvLibusb.h"
#include "ZrvLinkWire.h"
#include "Zrvdbglog.h"

using namespace zrv_wire;

namespace {

// Result codes of the three requests (negative; see ZrvLibusb.h).
constexpr int kRdWrOpenFailed = -663;
constexpr int kPasswordOpenFailed = -715;
constexpr int kPasswordTooLarge = -722;
constexpr int kChipInfoOpenFailed = -768;
constexpr int kChipInfoTooLarge = -775;

// Largest password and chip-information page: one control data stage.
constexpr int kMaxDirectSize = static_cast<int>(kMaxControlData);

// The direct requests say so when their link does not open.
bool open_or_report(const ZrvLinkScope& link) {
    if (!link.is_open()) zrv_printf("[LUSB]Fail in open dev\n");
    return link.is_open();
}

}  // namespace

// Requests 0x02 IN (read) / 0x01 OUT (write), 64 bytes at a time.
extern "C" int Zrv_Libusb_Ctrl_RdWr(void* device, uint32_t address, char* data, int length,
                                    int read, int timeout_ms) {
    ZrvLinkScope link(device);
    if (!open_or_report(link)) return kRdWrOpenFailed;
    if (length < 0) {
        // As an unsigned count this would run far past the caller's buffer.
        zrv_printf("[LUSB]f(%s)length(%d) invalid\n", "Zrv_Libusb_Ctrl_RdWr", length);
        return -EINVAL;
    }
    const int request_type = read ? kRequestTypeIn : kRequestTypeOut;
    const int request = read ? kRequestReadMem : kRequestWriteMem;
    const uint32_t total = static_cast<uint32_t>(length);
    uint32_t done = 0;
    uint32_t current = address;
    while (done < total) {
        const uint32_t chunk = next_chunk(total - done);
        const int result =
            usb_control_msg(link.handle(), request_type, request, address_high(current),
                            address_low(current), data + done, static_cast<int>(chunk), timeout_ms);
        if (result < 0 || static_cast<uint32_t>(result) != chunk) {
            // A missing chunk leaves the transfer incomplete: stop and say where.
            zrv_printf("[LUSB]f(%s)%s addr=0x%x len=%u ret=%d error_msg=%s\n",
                       "Zrv_Libusb_Ctrl_RdWr", read ? "read" : "write", current, chunk, result,
                       result < 0 ? usb_strerror() : "short transfer");
            return result < 0 ? result : -EIO;
        }
        done += chunk;
        current += chunk;
    }
    return 0;
}

// Request 0x35 OUT: the password bytes, wValue = low 16 bits of their signed sum.
extern "C" int Zrv_Libusb_Password(void* device, char* data, int size, int timeout_ms) {
    ZrvLinkScope link(device);
    if (!open_or_report(link)) return kPasswordOpenFailed;
    if (size > kMaxDirectSize) {
        zrv_printf("[LUSB]f(%s)size(%d) too large, cannot support it.\n", "Zrv_Libusb_Password",
                   size);
        return kPasswordTooLarge;
    }
    if (size < 0) {
        zrv_printf("[LUSB]f(%s)size(%d) invalid, cannot support it.\n", "Zrv_Libusb_Password",
                   size);
        return kPasswordTooLarge;
    }
    const int32_t sum = password_sum(reinterpret_cast<const uint8_t*>(data),
                                     static_cast<size_t>(size));
    return usb_control_msg(link.handle(), kRequestTypeOut, kRequestPassword, password_value(sum), 0,
                           data, size, timeout_ms);
}

// Request 0x40 IN: up to 64 bytes of the chip-information page `index`.
extern "C" int Zrv_Libusb_get_chipinfo(void* device, char* buf, int size, int index,
                                       int timeout_ms) {
    ZrvLinkScope link(device);
    if (!open_or_report(link)) return kChipInfoOpenFailed;
    if (size > kMaxDirectSize) {
        zrv_printf("[LUSB]f(%s)size(%d) too large, cannot support it.\n",
                   "Zrv_Libusb_get_chipinfo", size);
        return kChipInfoTooLarge;
    }
    if (size < 0) {
        zrv_printf("[LUSB]f(%s)size(%d) invalid, cannot support it.\n",
                   "Zrv_Libusb_get_chipinfo", size);
        return kChipInfoTooLarge;
    }
    return usb_control_msg(link.handle(), kRequestTypeIn, kRequestChipInfo, 0,
                           static_cast<uint16_t>(index & 0xFFFF), buf, size, timeout_ms);
}
