// Identify, small memory write, run and reset requests, and the two
// not-implemented stubs.
#include "UsbRomDll.h"

#include "ZrvLibusb.h"
#include "ZrvWire.h"
#include "Zrvdbglog.h"

namespace {

// Extra (time-out) argument this request hands to the Ex dispatcher, in ms.
// The memory-write code does not read it: the transfer runs on the link's own
// 50000 ms.
constexpr uint32_t kCtrlWriteTimeoutMs = 5000;

// Size of the run request's input: the 32-bit address, little-endian.
constexpr uint32_t kRunAddressSize = 4;

// Result codes shared by the simple requests.
constexpr int kOk = 0;
constexpr int kOpenFailed = -1;
constexpr int kLinkFailed = -2;

// ZrvResetDev has its own open-failure code: -1 already means "no device".
constexpr int kResetNoDevice = -1;
constexpr int kResetOpenFailed = -2;

int link_result(int link_ok) { return link_ok == 1 ? kOk : kLinkFailed; }

}  // namespace

// Request 0x20, device-to-host: identify the answering boot stage.
extern "C" int ZrvUsbIdentifyHost(ZrvUsbRomRW* request) {
    zrv_printf("ZrvUsbIdentifyHost\n");
    ZrvLinkScope link(request->hDevice);
    if (!link.is_open()) {
        return kOpenFailed;
    }
    const int ok = usbDeviceIoControl(link.get(), IOCTL_IDENTIFY_HOST, nullptr, 0, request->buffer,
                                      request->bufferLen, request->pActualLen, nullptr);
    return link_result(ok);
}

// Request 0x01, host-to-device: write up to 64 bytes of chip memory.
extern "C" int ZrvUsbCtrlWr(ZrvUsbRomRW* request) {
    ZrvLinkScope link(request->hDevice);
    if (!link.is_open()) {
        return kOpenFailed;
    }
    const int ok =
        usbDeviceIoControlEx(link.get(), IOCTL_WRITE_MEM, request->buffer, request->bufferLen,
                             nullptr, 0, request->pActualLen, nullptr, kCtrlWriteTimeoutMs);
    return link_result(ok);
}

// Request 0x05, host-to-device: run code at an address.
extern "C" int ZrvUsbRunBinCode(ZrvUsbRomRW* request) {
    zrv_printf("ZrvUsbRunBinCode:ram_addr=%08x\n", request->address);
    ZrvLinkScope link(request->hDevice);
    if (!link.is_open()) {
        return kOpenFailed;
    }
    // The link marks the address in the buffer it is given (bit 4 of the
    // lowest byte) and that mark belongs to the caller's field, so the field
    // travels as its little-endian bytes and is read back afterwards.
    uint8_t address_bytes[kRunAddressSize];
    zrv_wire::store_le32(address_bytes, request->address);
    const int ok = usbDeviceIoControl(link.get(), IOCTL_RUN_IN_ADDR, address_bytes, kRunAddressSize,
                                      nullptr, 0, nullptr, nullptr);
    request->address = zrv_wire::load_le32(address_bytes);
    return link_result(ok);
}

// USB port reset of the device (no vendor request).
extern "C" int ZrvResetDev(ZrvUsbRomRW* request) {
    if (request->hDevice == nullptr) {
        return kResetNoDevice;
    }
    ZrvLinkScope link(request->hDevice);
    if (!link.is_open()) {
        return kResetOpenFailed;
    }
    zrv_printf("reset quellbox device\n");
    return ResetDev(link.get());
}

extern "C" int ZrvGetUpdateComplete(const char* /*deviceName*/, char* /*text*/,
                                    unsigned long* /*value*/) {
    zrv_printf("%s L%d not implemented", "ZrvGetUpdateComplete", 664);
    return 0;
}

extern "C" int ZrvSetFileCopyCompleteEx(const char* /*deviceName*/, const char* /*text*/,
                                        int /*textLength*/) {
    zrv_printf("%s L%d not implemented", "ZrvSetFileCopyCompleteEx", 732);
    return 0;
}
