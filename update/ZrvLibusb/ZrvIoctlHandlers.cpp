// Handlers of the control codes: each checks its input, sends exactly one
// vendor control transfer and reports the result as 1 (done) or 0 (refused or
// failed). The setup fields come from ZrvLinkWire.h. A link that is not open
// (null handle) is refused after the input checks, before libusb sees it.
#include <limits.h>
#include <string.h>

#include "ZrvLibusb.h"
#include "ZrvLinkWire.h"
#include "Zrvdbglog.h"

using namespace zrv_wire;

namespace {

// Source path and line printed by the refusal of IOCTL_WRITE_MEM.
constexpr const char* kLinkSourcePath = "ZrvLibusb/ZrvLibusb";
constexpr int kWriteMemRefusalLine = 48;

int control(usb_dev_handle* handle, int request_type, int request, uint16_t value,
            uint16_t index, void* data, uint32_t length, int timeout_ms) {
    return usb_control_msg(handle, request_type, request, value, index, static_cast<char*>(data),
                           static_cast<int>(length), timeout_ms);
}

// The count a handler reports: libusb's result when it is 0 or more, else 0.
int finish(const usbDevIoCtrl& ctrl, int result) {
    if (ctrl.bytes_returned) *ctrl.bytes_returned = result >= 0 ? static_cast<uint32_t>(result) : 0;
    return result >= 0 ? 1 : 0;
}

// The command text of a failure message: the input up to its first zero
// byte, never past the input's length.
int text_length(const usbDevIoCtrl& ctrl) {
    return static_cast<int>(strnlen(reinterpret_cast<const char*>(ctrl.in_buf), ctrl.in_len));
}

// usb_control_msg takes an int time-out; larger values are cut to the largest int.
int clamp_timeout(uint64_t timeout_ms) {
    return timeout_ms > INT_MAX ? INT_MAX : static_cast<int>(timeout_ms);
}

constexpr uint32_t kMillisecondsPerSecond = 1000;

int tpl_status(const usbDevIoCtrl& ctrl, int timeout_ms) {
    if (!ctrl.in_buf || !ctrl.out_buf || ctrl.in_len != kAddressSize ||
        ctrl.out_len != kTplStatusSize || !ctrl.usb_handle)
        return 0;
    // The status read takes wValue from the lower half of its input, wIndex
    // from the upper half: the opposite of the memory codes.
    const int result =
        control(ctrl.usb_handle, kRequestTypeIn, kRequestTplStatus, load_le16(ctrl.in_buf),
                load_le16(ctrl.in_buf + 2), ctrl.out_buf, kTplStatusSize, timeout_ms);
    if (result < 0) {
        zrv_printf("[LUSB]IOCTL_TPL_STATUS_Handler ret=%d error_msg=%s\n", result, usb_strerror());
        return 0;
    }
    return 1;
}

}  // namespace

// Request 0x02 IN: up to 64 bytes of memory at the address in in_buf.
extern "C" int IOCTL_READ_MEM_Handler(usbDevIoCtrl ctrl) {
    if (!ctrl.in_buf || !ctrl.out_buf || ctrl.in_len != kAddressSize || ctrl.out_len == 0 ||
        !ctrl.usb_handle)
        return 0;
    const uint32_t address = load_le32(ctrl.in_buf);
    const uint32_t length = ctrl.out_len < kMaxControlData ? ctrl.out_len : kMaxControlData;
    const int result = control(ctrl.usb_handle, kRequestTypeIn, kRequestReadMem,
                               address_high(address), address_low(address), ctrl.out_buf, length,
                               kTimeoutDefaultMs);
    if (result < 0)
        zrv_printf("[LUSB]IOCTL_READ_MEM_Handler ret=%d error_msg=%s\n", result, usb_strerror());
    return finish(ctrl, result);
}

// Request 0x01 OUT: up to 64 data bytes following the address in in_buf.
extern "C" int IOCTL_WRITE_MEM_Handler(usbDevIoCtrl ctrl) {
    if (!ctrl.in_buf || ctrl.in_len < kAddressSize) {
        zrv_printf("[LUSB]f(%s)L%d, ivlaid, in_buf=0x, in_len=%d\n", kLinkSourcePath,
                   kWriteMemRefusalLine, static_cast<int>(ctrl.in_len));
        return 0;
    }
    if (!ctrl.usb_handle) return 0;
    const uint32_t address = load_le32(ctrl.in_buf);
    const uint32_t data_length = ctrl.in_len - kAddressSize;
    const uint32_t length = data_length < kMaxControlData ? data_length : kMaxControlData;
    const int result = control(ctrl.usb_handle, kRequestTypeOut, kRequestWriteMem,
                               address_high(address), address_low(address),
                               ctrl.in_buf + kAddressSize, length, kTimeoutDefaultMs);
    if (result < 0)
        zrv_printf("[LUSB]IOCTL_WRITE_MEM_Handler ret=%d error_msg=%s\n", result, usb_strerror());
    return finish(ctrl, result);
}

// Codes the device does not implement: refused at once.
extern "C" int IOCTL_FILL_MEM_Handler(usbDevIoCtrl) { return 0; }
extern "C" int IOCTL_READ_AUX_REG_Handler(usbDevIoCtrl) { return 0; }
extern "C" int IOCTL_WRITE_AUX_REG_Handler(usbDevIoCtrl) { return 0; }
extern "C" int IOCTL_MODIFY_MEM_Handler(usbDevIoCtrl) { return 0; }

// Request 0x05 OUT: run at the address. The device may jump away before it
// acknowledges, so the transfer's result is not examined.
extern "C" int IOCTL_RUN_IN_ADDR_Handler(usbDevIoCtrl ctrl) {
    if (!ctrl.in_buf || ctrl.in_len != kAddressSize || !ctrl.usb_handle) return 0;
    const uint32_t address = load_le32(ctrl.in_buf);
    ctrl.in_buf[0] |= kRunFlag;  // the caller's buffer keeps the flag
    control(ctrl.usb_handle, kRequestTypeOut, kRequestRun, address_high(address),
            address_low(address), ctrl.in_buf, kAddressSize, kTimeoutDefaultMs);
    return 1;
}

// Request 0x12 (read) or 0x11 (write) OUT: the 16-byte large-memory command
// block; the data follow on the bulk endpoints.
extern "C" int IOCTL_DO_LARGE_MEM_Handler(usbDevIoCtrl ctrl, int read) {
    if (!ctrl.in_buf || !large_block_record_ok(ctrl.in_len) || !ctrl.usb_handle) return 0;
    const LargeBlockPlan plan = plan_large_block(ctrl.in_buf, ctrl.in_len);
    const int result = control(ctrl.usb_handle, kRequestTypeOut,
                               read ? kRequestReadLargeMem : kRequestWriteLargeMem,
                               plan.block_size, plan.block_count, ctrl.in_buf, kLargeBlockHeader,
                               kTimeoutDefaultMs);
    if (result < 0)
        zrv_printf("[LUSB][%s],value=%x,index=%x,len=%d,ret=%d error_msg=%s\n",
                   read ? "read" : "write", static_cast<unsigned>(plan.block_size),
                   static_cast<unsigned>(plan.block_count), static_cast<int>(plan.total_length),
                   result, usb_strerror());
    return finish(ctrl, result);
}

// Request 0x20 IN: the identify bytes, at most 8.
extern "C" int IOCTL_IDENTIFY_HOST_Handler(usbDevIoCtrl ctrl) {
    if (!ctrl.out_buf || ctrl.out_len > kIdentifyMax) {
        zrv_printf("[LUSB]identify,%p,%d(max 8)\n", static_cast<void*>(ctrl.out_buf),
                   static_cast<int>(ctrl.out_len));
        return 0;
    }
    if (!ctrl.usb_handle) return 0;
    const int result = control(ctrl.usb_handle, kRequestTypeIn, kRequestIdentify, 0, 0,
                               ctrl.out_buf, ctrl.out_len, kTimeoutIdentifyMs);
    if (result < 0)
        zrv_printf("[LUSB]IOCTL_IDENTIFY_HOST_Handler ret=%d error_msg=%s\n", result,
                   usb_strerror());
    return finish(ctrl, result);
}

// Request 0x30 OUT: a 64-byte bootloader command text; wValue and wIndex
// come from bytes 64..67 of the record.
extern "C" int IOCTL_TPL_CMD_Handler(usbDevIoCtrl ctrl) {
    if (!ctrl.in_buf || ctrl.in_len != kTplCmdRecord || !ctrl.usb_handle) return 0;
    const int result = control(ctrl.usb_handle, kRequestTypeOut, kRequestTplCmd,
                               load_le16(ctrl.in_buf + kTplCmdText),
                               load_le16(ctrl.in_buf + kTplCmdText + 2), ctrl.in_buf, kTplCmdText,
                               kTimeoutDefaultMs);
    if (result < 0)
        zrv_printf("[LUSB]IOCTL_TPL_CMD_Handler ret=%d,tpl_cmd=%.*s error_msg=%s\n", result,
                   text_length(ctrl), reinterpret_cast<const char*>(ctrl.in_buf), usb_strerror());
    return finish(ctrl, result);
}

// Request 0x31 IN: the 64-byte status reply, waiting up to 60 s.
extern "C" int IOCTL_TPL_STATUS_Handler(usbDevIoCtrl ctrl) {
    return tpl_status(ctrl, kTimeoutTplStatusMs);
}

// The same with the caller's time-out in seconds.
extern "C" int IOCTL_TPL_STATUS_Handler_Ex(usbDevIoCtrl ctrl, uint32_t seconds) {
    return tpl_status(ctrl, clamp_timeout(uint64_t{seconds} * kMillisecondsPerSecond));
}

// Request 0x32 OUT: the 32-byte media write command block, with its fixed
// marker stored into bytes 16..19 of the caller's record first.
extern "C" int IOCTL_WRITE_MEDIA_Handler(usbDevIoCtrl ctrl, uint32_t timeout_ms) {
    if (!ctrl.in_buf || ctrl.in_len < kMediaBlockSize) {
        zrv_printf("[LUSB]in_buf=%p, in_len=%d\n", static_cast<void*>(ctrl.in_buf),
                   static_cast<int>(ctrl.in_len));
        return 0;
    }
    if (!ctrl.usb_handle) return 0;
    store_le16(ctrl.in_buf + kMediaMarkerOffset, kMediaMarkerLow);
    store_le16(ctrl.in_buf + kMediaMarkerOffset + 2, kMediaMarkerHigh);
    const int result = control(ctrl.usb_handle, kRequestTypeOut, kRequestWriteMedia,
                               kMediaWriteValue, kMediaWriteIndex, ctrl.in_buf, kMediaBlockSize,
                               clamp_timeout(timeout_ms));
    if (result < 0)
        zrv_printf("[LUSB]IOCTL_WRITE_MEDIA_Handler,value=%x,index=%x,len=%d,ret=%d error_msg=%s\n",
                   static_cast<unsigned>(kMediaWriteValue), static_cast<unsigned>(kMediaWriteIndex),
                   static_cast<int>(kMediaBlockSize), result, usb_strerror());
    return finish(ctrl, result);
}

// Request 0x33 IN: the device's 16-byte answer lands over the first 16 bytes
// of the caller's record; the block's data follow on bulk IN.
extern "C" int IOCTL_READ_MEDIA_Handler(usbDevIoCtrl ctrl, uint32_t timeout_ms) {
    if (!ctrl.in_buf || !large_block_record_ok(ctrl.in_len) || !ctrl.usb_handle) return 0;
    const LargeBlockPlan plan = plan_large_block(ctrl.in_buf, ctrl.in_len);
    const int result = control(ctrl.usb_handle, kRequestTypeIn, kRequestReadMedia,
                               plan.block_size, plan.block_count, ctrl.in_buf, kLargeBlockHeader,
                               clamp_timeout(timeout_ms));
    if (result < 0)
        zrv_printf("[LUSB]IOCTL_READ_MEDIA_Handler,value=%x,index=%x,len=%d,ret=%d error_msg=%s\n",
                   static_cast<unsigned>(plan.block_size), static_cast<unsigned>(plan.block_count),
                   static_cast<int>(plan.total_length), result, usb_strerror());
    return finish(ctrl, result);
}

// Request 0x34 or 0x35 OUT: a 64-byte bulk command text; the replies come on
// bulk IN. The time-out argument is not used: the command is sent with 50 s.
extern "C" int IOCTL_BULK_CMD_Handler(usbDevIoCtrl ctrl, uint32_t /*timeout*/, int request) {
    if (!ctrl.in_buf || ctrl.in_len != kTplCmdRecord || !ctrl.usb_handle) return 0;
    const int result = control(ctrl.usb_handle, kRequestTypeOut, request, 0, kBulkCmdIndex,
                               ctrl.in_buf, kTplCmdText, kTimeoutDefaultMs);
    if (result < 0)
        zrv_printf("[LUSB]ZR_REQ_BULK_CMD_Handler ret=%d,blkcmd=%.*s error_msg=%s\n", result,
                   text_length(ctrl), reinterpret_cast<const char*>(ctrl.in_buf), usb_strerror());
    return finish(ctrl, result);
}
