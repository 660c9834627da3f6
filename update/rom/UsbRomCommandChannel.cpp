// The bootloader's text command channel: a command by control transfer, the
// 64-byte status reply, and the bulk command with its busy replies.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "UsbRomDll.h"
#include "UsbRomDrv.h"
#include "UsbRomReplies.h"
#include "ZrvTick.h"
#include "ZrvWire.h"
#include "Zrvdbglog.h"

namespace {

constexpr uint32_t kStatusInput = 4;     // wValue and wIndex of the status request
constexpr uint32_t kBulkCmdTimeout = 5000;
constexpr uint32_t kReplySize = 512;
// No new read starts once this much has passed since the first one.
constexpr uint32_t kBusyWaitMaxMs = 1199999;
constexpr useconds_t kBusyPauseUs = 3'000'000;

constexpr int kOk = 0;
constexpr int kOpenFailed = -1;
constexpr int kLinkFailed = -2;
constexpr int kException = -3;
constexpr int kBulkOpenFailed = -926;

// The command text as printed: up to its NUL, never past the record's buffer.
int text_length(const ZrvUsbRomRW* request) {
    if (request->buffer == nullptr) return 0;
    return static_cast<int>(strnlen(reinterpret_cast<const char*>(request->buffer),
                                    request->bufferLen));
}
const char* text(const ZrvUsbRomRW* request) {
    return request->buffer ? reinterpret_cast<const char*>(request->buffer) : "";
}

}  // namespace

extern "C" int ZrvUsbTplCmd(ZrvUsbRomRW* request) {
    zrv_printf("ZrvUsbTplCmd = %.*s ", text_length(request), text(request));
    try {
        ZrvLinkScope link(request->hDevice);
        if (!link.is_open()) return kOpenFailed;
        const int ok = usbDeviceIoControl(link.get(), IOCTL_TPL_CMD, request->buffer,
                                          request->bufferLen, nullptr, 0, request->pActualLen,
                                          nullptr);
        zrv_printf("rettemp = %d buffer = %.*s\n", ok, text_length(request), text(request));
        return ok == 1 ? kOk : kLinkFailed;
    } catch (...) {
        return kException;
    }
}

extern "C" int ZrvUsbReadStatus(ZrvUsbRomRW* request) {
    zrv_printf("ZrvUsbReadStatus ");
    ZrvLinkScope link(request->hDevice);
    if (!link.is_open()) return kOpenFailed;
    const int ok = usbDeviceIoControl(link.get(), IOCTL_TPL_STATUS, request->buffer, kStatusInput,
                                      request->buffer, request->bufferLen, request->pActualLen,
                                      nullptr);
    zrv_printf("retusb = %d\n", ok);
    return ok == 1 ? kOk : kLinkFailed;
}

extern "C" int ZrvUsbBulkCmd(ZrvUsbRomRW* request) {
    ZrvLinkScope link(request->hDevice);
    if (!link.is_open()) {
        zrv_printf("[ZrvUsbRom]Err:");
        zrv_printf("FAil in OpenUsbDevice\n");
        return kBulkOpenFailed;
    }
    zrv_printf("ZrvUsbBulkCmd[%.*s]\n", text_length(request), text(request));
    const int sent = usbDeviceIoControlEx(link.get(), IOCTL_BULK_CMD, request->buffer,
                                          request->bufferLen, nullptr, 0, request->pActualLen,
                                          nullptr, kBulkCmdTimeout);
    if (sent != 1) {
        zrv_printf("[ZrvUsbRom]Err:");
        zrv_printf("rettemp = %d buffer = [%.*s]\n", sent, text_length(request), text(request));
        return kLinkFailed;
    }
    // Not cleared between reads: a shorter reply leaves the tail of an earlier one.
    uint8_t reply[kReplySize] = {};
    const int shown = static_cast<int>(kReplySize);  // a reply is text of at most 512 bytes
    // A busy reply left by a wait that ran out of time is not "success".
    zrv_reply::BulkReply verdict = zrv_reply::BulkReply::Failed;
    const uint32_t start = GetTickCount();
    uint32_t now = start;
    while (tick_elapsed(start, now) <= kBusyWaitMaxMs) {
        const int got = read_bulk_usb(link.get(), reply, kReplySize);
        verdict = zrv_reply::bulk_reply_verdict(reply, got);
        if (verdict == zrv_reply::BulkReply::Short) {
            zrv_printf("[ZrvUsbRom]Err:");
            zrv_printf("return len=%d < strLenBusy %d\n", got, zrv_reply::kStrLenBusy);
            break;
        }
        if (verdict != zrv_reply::BulkReply::Busy) break;
        zrv_printf("[ZrvUsbRom]Inf:");
        zrv_printf("(bootloader)%.*s\n", shown, reinterpret_cast<const char*>(reply));
        std::fflush(stdout);  // the operator sees the busy line during the wait
        usleep(kBusyPauseUs);
        now = GetTickCount();
    }
    const bool ok = verdict == zrv_reply::BulkReply::Success;
    zrv_printf("[ZrvUsbRom]Inf:");
    zrv_printf("bulkInReply %.*s\n", shown, reinterpret_cast<const char*>(reply));
    return ok ? kOk : kLinkFailed;
}
