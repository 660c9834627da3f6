// The device link: open, close and reset a boot-mode device, dispatch control
// codes to their handlers, and move bulk data on the two fixed endpoints.
#include "ZrvLibusb.h"

#include <errno.h>
#include <limits.h>
#include <string.h>

#include "ZrvAccessHint.h"
#include "ZrvLinkWire.h"
#include "Zrvdbglog.h"

namespace {

// Source line numbers printed by the misuse messages of open and close; they
// identify the site in bug reports from the field.
constexpr int kOpenMisuseLine = 579;
constexpr int kCloseMisuseLine = 611;
constexpr int kInterface = 0;

// Accepts a null record, which is one of the misuses it reports, and then prints zeros for the two
// fields.
void print_misuse(const char* function, int line, const ZrvUsbDrv* drv) {
    zrv_printf("[LUSB]%s L%d bug %#x %#x %#x\n", function, line, zrv_wire::pointer_low32(drv),
               drv ? zrv_wire::pointer_low32(drv->hDevice) : 0u,
               drv ? zrv_wire::pointer_low32(drv->hUsb) : 0u);
}

// Reads through the pointer, so callers test the record for null first.
bool holds_invalid_marker(const ZrvUsbDrv* drv) { return drv->hDevice == INVALID_HANDLE_VALUE; }

// Both dispatchers refuse a missing record, and a record holding the invalid
// marker with their message.
bool may_dispatch(const ZrvUsbDrv* drv) {
    if (!drv) return false;
    if (holds_invalid_marker(drv)) {
        zrv_printf("[LUSB]hDevice == INVALID_HANDLE_VALUE\n");
        return false;
    }
    return true;
}

// Reads the record unchecked, so may_dispatch must have accepted it. The handle is copied even
// when it is null; a closed link is left for the handlers to refuse.
usbDevIoCtrl make_ctrl(const ZrvUsbDrv* drv, void* in_buf, uint32_t in_len, void* out_buf,
                       uint32_t out_len, uint32_t* bytes_returned, OVERLAPPED* overlapped) {
    usbDevIoCtrl ctrl;
    ctrl.usb_handle = drv->hUsb;
    ctrl.in_buf = static_cast<uint8_t*>(in_buf);
    ctrl.out_buf = static_cast<uint8_t*>(out_buf);
    ctrl.in_len = in_len;
    ctrl.out_len = out_len;
    ctrl.bytes_returned = bytes_returned;
    ctrl.overlapped = overlapped;
    return ctrl;
}

// A negative result is stored as 0, since as an unsigned count -19 would read as 4294967277 bytes.
void store_count(uint32_t* counter, int result) {
    if (counter) *counter = result >= 0 ? static_cast<uint32_t>(result) : 0;
}

// libusb-0.1 takes an int length; a larger request cannot be expressed.
constexpr uint32_t kMaxBulkLength = INT_MAX;

}  // namespace

extern "C" int OpenUsbDevice(ZrvUsbDrv* drv) {
    // Opening needs a device reference and no open handle. A second open would overwrite hUsb and
    // lose the first handle without closing it.
    if (!drv || !drv->hDevice || drv->hUsb) {
        print_misuse("OpenUsbDevice", kOpenMisuseLine, drv);
        return 0;
    }
    // Cleared so that the value read after a failure comes from this open and not from an earlier
    // call.
    errno = 0;
    usb_dev_handle* handle = usb_open(drv->hDevice);
    if (!handle) {
        // Saved at once, because the calls that build and print the message may change errno
        // before the hint needs it.
        const int error = errno;
        zrv_printf("[LUSB]Fail open device[%s]\n", usb_strerror());
        zrv_hint_if_access_denied(error);
        return 0;
    }
    const int claimed = usb_claim_interface(handle, kInterface);
    if (claimed != 0) {
        zrv_printf("[LUSB]Fail in claim interface, ret[%d], err[%s]\n", claimed, usb_strerror());
        // libusb reports a failed claim as a negative errno value, so the sign is turned for the
        // hint: -13 becomes 13, EACCES on Linux.
        zrv_hint_if_access_denied(-claimed);
        usb_close(handle);  // the record stays closed, so nobody else would close it
        return 0;
    }
    // The record changes only after both steps have succeeded. A non-null hUsb is what marks the
    // link as open, and it implies that the interface is claimed and the endpoints are set.
    drv->hUsb = handle;
    drv->epIn = ZRV_EP_BULK_IN;
    drv->epOut = ZRV_EP_BULK_OUT;
    return 1;
}

extern "C" int CloseUsbDevice(ZrvUsbDrv* drv) {
    if (!drv || !drv->hDevice || !drv->hUsb) {
        print_misuse("CloseUsbDevice", kCloseMisuseLine, drv);
        return 0;
    }
    // The interface is released first, while the handle it belongs to is still valid.
    usb_release_interface(drv->hUsb, kInterface);
    usb_close(drv->hUsb);
    // Clearing the handle lets OpenUsbDevice accept the record again, as hDevice is kept. It also
    // makes a second close a reported misuse instead of a double usb_close.
    drv->hUsb = nullptr;
    return 1;
}

extern "C" int ResetDev(ZrvUsbDrv* drv) {
    if (!drv || holds_invalid_marker(drv)) return 0;
    if (!drv->hUsb) return -ENODEV;  // no open link: nothing was reset
    zrv_printf("[LUSB]Reset Quellbox Device\n");
    // The handle stays in the record whatever the reset returns, so the link still counts as open
    // and CloseUsbDevice is still due.
    return usb_reset(drv->hUsb);
}

extern "C" int usbDeviceIoControl(ZrvUsbDrv* drv, uint32_t code, void* in_buf, uint32_t in_len,
                                  void* out_buf, uint32_t out_len, uint32_t* bytes_returned,
                                  OVERLAPPED* overlapped) {
    if (!may_dispatch(drv)) return 0;
    const usbDevIoCtrl ctrl =
        make_ctrl(drv, in_buf, in_len, out_buf, out_len, bytes_returned, overlapped);
    // The handlers report 1 or 0, and a refused code gives the same 0 as a failed transfer, so the
    // result alone does not tell the two apart.
    switch (code) {
        case IOCTL_READ_MEM: return IOCTL_READ_MEM_Handler(ctrl);
        case IOCTL_WRITE_MEM: return IOCTL_WRITE_MEM_Handler(ctrl);
        case IOCTL_FILL_MEM: return IOCTL_FILL_MEM_Handler(ctrl);
        case IOCTL_RUN_IN_ADDR: return IOCTL_RUN_IN_ADDR_Handler(ctrl);
        // Both directions share one handler; the last argument selects request 0x12 for a read and
        // 0x11 for a write.
        case IOCTL_READ_LARGE_MEM: return IOCTL_DO_LARGE_MEM_Handler(ctrl, 1);
        case IOCTL_WRITE_LARGE_MEM: return IOCTL_DO_LARGE_MEM_Handler(ctrl, 0);
        case IOCTL_READ_AUX_REG: return IOCTL_READ_AUX_REG_Handler(ctrl);
        case IOCTL_WRITE_AUX_REG: return IOCTL_WRITE_AUX_REG_Handler(ctrl);
        case IOCTL_MODIFY_MEM: return IOCTL_MODIFY_MEM_Handler(ctrl);
        case IOCTL_IDENTIFY_HOST: return IOCTL_IDENTIFY_HOST_Handler(ctrl);
        case IOCTL_TPL_CMD: return IOCTL_TPL_CMD_Handler(ctrl);
        case IOCTL_TPL_STATUS: return IOCTL_TPL_STATUS_Handler(ctrl);
        default: return 0;  // outside the basic set: refused without a message
    }
}

extern "C" int usbDeviceIoControlEx(ZrvUsbDrv* drv, uint32_t code, void* in_buf,
                                    uint32_t in_len, void* out_buf, uint32_t out_len,
                                    uint32_t* bytes_returned, OVERLAPPED* overlapped,
                                    uint32_t extra) {
    if (!may_dispatch(drv)) return 0;
    const usbDevIoCtrl ctrl =
        make_ctrl(drv, in_buf, in_len, out_buf, out_len, bytes_returned, overlapped);
    // The meaning of extra depends on the code: seconds for the bootloader status, milliseconds
    // for the two media codes. A memory write does not receive it, and the bulk commands ignore
    // it. A value of 5 thus waits 5000 ms for a status but 5 ms for a media block.
    switch (code) {
        case IOCTL_WRITE_MEM: return IOCTL_WRITE_MEM_Handler(ctrl);
        case IOCTL_TPL_STATUS: return IOCTL_TPL_STATUS_Handler_Ex(ctrl, extra);
        case IOCTL_WRITE_MEDIA: return IOCTL_WRITE_MEDIA_Handler(ctrl, extra);
        case IOCTL_READ_MEDIA: return IOCTL_READ_MEDIA_Handler(ctrl, extra);
        case IOCTL_BULK_CMD:
            return IOCTL_BULK_CMD_Handler(ctrl, extra, zrv_wire::kRequestBulkCmd);
        case IOCTL_BULK_CMD_2:
            return IOCTL_BULK_CMD_Handler(ctrl, extra, zrv_wire::kRequestBulkCmd2);
        default:
            zrv_printf("[LUSB]unknown control code 0x%x\n", code);
            return 0;
    }
}

// Bulk IN on epIn (0x81).
extern "C" int usbReadFile(ZrvUsbDrv* drv, void* buffer, uint32_t len, uint32_t* bytes_read,
                           OVERLAPPED* /*overlapped*/) {
    // This early refusal leaves *bytes_read untouched, while every later path stores a count.
    if (!drv || holds_invalid_marker(drv)) return 0;
    int result = -ENODEV;
    // The length is tested before the handle, so 2147483648 bytes gives -EINVAL even when the link
    // is closed.
    if (len > kMaxBulkLength) {
        result = -EINVAL;
    } else if (drv->hUsb) {
        result = usb_bulk_read(drv->hUsb, drv->epIn, static_cast<char*>(buffer),
                               static_cast<int>(len), zrv_wire::kTimeoutBulkReadMs);
    }
    store_count(bytes_read, result);
    if (result < 0) {
        // usb_strerror describes libusb's own last failure, so it is used only when libusb was
        // really called. The two results set here are errno values and get their text from
        // strerror.
        zrv_printf("[LUSB]usbReadFile len=%d,ret=%d error_msg=%s\n", static_cast<int>(len), result,
                   drv->hUsb && len <= kMaxBulkLength ? usb_strerror() : strerror(-result));
        return 0;
    }
    // A short read, even one of 0 bytes, also ends here as success; callers that need the full
    // length must compare *bytes_read with len.
    return 1;
}

// Bulk OUT on epOut (0x02).
extern "C" int usbWriteFile(ZrvUsbDrv* drv, const void* buffer, uint32_t len,
                            uint32_t* bytes_written, OVERLAPPED* /*overlapped*/) {
    if (!drv || holds_invalid_marker(drv)) return 0;
    int result = -ENODEV;
    if (len > kMaxBulkLength) {
        result = -EINVAL;
    } else if (drv->hUsb) {
        result = usb_bulk_write(drv->hUsb, drv->epOut, static_cast<const char*>(buffer),
                                static_cast<int>(len), zrv_wire::kTimeoutBulkWriteMs);
    }
    // Stored before the failure branch, so a failed write reports 0 bytes and not a stale count.
    store_count(bytes_written, result);
    if (result < 0) {
        zrv_printf("[LUSB]usbWriteFile len=%d,ret=%d error_msg=%s\n", static_cast<int>(len),
                   result,
                   drv->hUsb && len <= kMaxBulkLength ? usb_strerror() : strerror(-result));
        return 0;
    }
    // Partial writes return 1 too: if 512 of 1024 bytes went out, only *bytes_written shows it.
    return 1;
}
