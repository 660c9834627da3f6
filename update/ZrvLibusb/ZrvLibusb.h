// The device link of `update`: a driver-style interface over libusb-0.1.
//
// Contract of this layer (the only place that looks at libusb results):
//   - link functions (open, close, both dispatchers, bulk read and write) return
//     1 for success and 0 for failure;
//   - every control code becomes exactly one vendor control transfer; wire
//     values are assembled byte by byte from little-endian input buffers;
//   - the direct requests (Zrv_Libusb_*) open and close their own link and
//     return signed results as documented below.
// Nothing here keeps state between calls; a ZrvUsbDrv belongs to one request.
#pragma once

#include <stdint.h>
#include <usb.h>

#include "ZrvDirectRequests.h"

#ifdef __cplusplus
extern "C" {
#endif

// Passed along by the dispatchers and never read; all callers pass null.
typedef struct _OVERLAPPED {
    uintptr_t Internal;
    uintptr_t InternalHigh;
    uint32_t Offset;
    uint32_t OffsetHigh;
    void* hEvent;
} OVERLAPPED;

// The device value with all bits set: refused by dispatchers, bulk and reset.
#define INVALID_HANDLE_VALUE ((struct usb_device*)~(uintptr_t)0)

// Device-link record of one request. Create it all zero, set hDevice, open,
// use, close. hUsb is null while the link is closed.
typedef struct ZrvUsbDrv {
    struct usb_device* hDevice;
    usb_dev_handle* hUsb;
    uint8_t epIn;   // 0x81 once open
    uint8_t epOut;  // 0x02 once open
} ZrvUsbDrv;

// Arguments of one control code, built by a dispatcher and handed by value.
typedef struct usbDevIoCtrl {
    usb_dev_handle* usb_handle;
    uint8_t* in_buf;
    uint8_t* out_buf;
    uint32_t in_len;
    uint32_t out_len;
    uint32_t* bytes_returned;
    OVERLAPPED* overlapped;
} usbDevIoCtrl;

// Control codes: device type 0x8000, function 0x800 + n, buffered, any access.
#define ZRV_CTL_CODE(n) (0x80002000u + 4u * (uint32_t)(n))
enum {
    IOCTL_READ_MEM = ZRV_CTL_CODE(0),
    IOCTL_WRITE_MEM = ZRV_CTL_CODE(1),
    IOCTL_FILL_MEM = ZRV_CTL_CODE(2),
    IOCTL_RUN_IN_ADDR = ZRV_CTL_CODE(3),
    IOCTL_READ_LARGE_MEM = ZRV_CTL_CODE(4),
    IOCTL_WRITE_LARGE_MEM = ZRV_CTL_CODE(5),
    IOCTL_READ_AUX_REG = ZRV_CTL_CODE(6),
    IOCTL_WRITE_AUX_REG = ZRV_CTL_CODE(7),
    IOCTL_MODIFY_MEM = ZRV_CTL_CODE(8),
    IOCTL_IDENTIFY_HOST = ZRV_CTL_CODE(9),
    IOCTL_TPL_CMD = ZRV_CTL_CODE(16),
    IOCTL_TPL_STATUS = ZRV_CTL_CODE(17),
    IOCTL_WRITE_MEDIA = ZRV_CTL_CODE(18),
    IOCTL_READ_MEDIA = ZRV_CTL_CODE(19),
    IOCTL_BULK_CMD = ZRV_CTL_CODE(20),
    IOCTL_BULK_CMD_2 = ZRV_CTL_CODE(21),
};

// Bulk endpoints of the boot-mode device.
#define ZRV_EP_BULK_IN 0x81
#define ZRV_EP_BULK_OUT 0x02

// Opens the device in hDevice and claims interface 0. 1 on success, 0 on
// misuse (null record or device, already open) or failure; prints why.
int OpenUsbDevice(ZrvUsbDrv* drv);
// Releases interface 0 and closes the handle. 1 on success, 0 (with the
// misuse message) when the record holds no open link.
int CloseUsbDevice(ZrvUsbDrv* drv);
// USB port reset on the open link: libusb's result (0 or negative), 0 for the
// invalid marker, -19 (-ENODEV) when the link is not open. The record is
// unchanged; the caller closes it afterwards.
int ResetDev(ZrvUsbDrv* drv);

// One control code as one vendor control transfer. 1 when the transfer
// succeeded, 0 otherwise (refused input, failed transfer, unknown code, null
// record, link not open). A null bytes_returned is allowed (nothing stored).
int usbDeviceIoControl(ZrvUsbDrv* drv, uint32_t code, void* in_buf, uint32_t in_len,
                       void* out_buf, uint32_t out_len, uint32_t* bytes_returned,
                       OVERLAPPED* overlapped);
// The same for the Ex code set; extra is a time-out (seconds for
// IOCTL_TPL_STATUS, milliseconds for the media codes, unused otherwise).
int usbDeviceIoControlEx(ZrvUsbDrv* drv, uint32_t code, void* in_buf, uint32_t in_len,
                         void* out_buf, uint32_t out_len, uint32_t* bytes_returned,
                         OVERLAPPED* overlapped, uint32_t extra);

// One bulk read from epIn (30000 ms) / write to epOut (50000 ms). 1 when
// libusb's result is 0 or more (a short transfer counts), 0 otherwise; the count
// gets libusb's result, or 0 on failure.
int usbReadFile(ZrvUsbDrv* drv, void* buffer, uint32_t len, uint32_t* bytes_read,
                OVERLAPPED* overlapped);
int usbWriteFile(ZrvUsbDrv* drv, const void* buffer, uint32_t len, uint32_t* bytes_written,
                 OVERLAPPED* overlapped);

// Handlers of the control codes; each returns 1 or 0 as the dispatchers do.
int IOCTL_READ_MEM_Handler(usbDevIoCtrl ctrl);
int IOCTL_WRITE_MEM_Handler(usbDevIoCtrl ctrl);
int IOCTL_FILL_MEM_Handler(usbDevIoCtrl ctrl);
int IOCTL_RUN_IN_ADDR_Handler(usbDevIoCtrl ctrl);
int IOCTL_DO_LARGE_MEM_Handler(usbDevIoCtrl ctrl, int read);
int IOCTL_READ_AUX_REG_Handler(usbDevIoCtrl ctrl);
int IOCTL_WRITE_AUX_REG_Handler(usbDevIoCtrl ctrl);
int IOCTL_MODIFY_MEM_Handler(usbDevIoCtrl ctrl);
int IOCTL_IDENTIFY_HOST_Handler(usbDevIoCtrl ctrl);
int IOCTL_TPL_CMD_Handler(usbDevIoCtrl ctrl);
int IOCTL_TPL_STATUS_Handler(usbDevIoCtrl ctrl);
int IOCTL_TPL_STATUS_Handler_Ex(usbDevIoCtrl ctrl, uint32_t seconds);
int IOCTL_WRITE_MEDIA_Handler(usbDevIoCtrl ctrl, uint32_t timeout_ms);
int IOCTL_READ_MEDIA_Handler(usbDevIoCtrl ctrl, uint32_t timeout_ms);
int IOCTL_BULK_CMD_Handler(usbDevIoCtrl ctrl, uint32_t timeout, int request);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
// The link of one request: opened when made, closed exactly once when it goes
// out of scope if (and only if) the open succeeded, so no way out of a
// request leaves the device claimed or closes a link that never opened.
// Opening prints nothing of its own beyond the link's messages; a caller that
// reports the failed open does so itself.
class ZrvLinkScope {
  public:
    explicit ZrvLinkScope(void* device) {
        link_.hDevice = static_cast<struct usb_device*>(device);
        open_ = OpenUsbDevice(&link_) == 1;
    }
    ~ZrvLinkScope() {
        if (open_) CloseUsbDevice(&link_);  // nothing left to do about a failed close
    }
    ZrvLinkScope(const ZrvLinkScope&) = delete;
    ZrvLinkScope& operator=(const ZrvLinkScope&) = delete;

    bool is_open() const { return open_; }
    ZrvUsbDrv* get() { return &link_; }
    usb_dev_handle* handle() const { return link_.hUsb; }

  private:
    ZrvUsbDrv link_{};
    bool open_ = false;
};
#endif
