// Request layer of `update`: the request record and the request functions that
// the command-line tool calls on it.
//
// Every request takes a pointer to a ZrvUsbRomRW filled by the caller, opens
// the USB link for this one request (claiming interface 0), sends its control
// codes and bulk transfers, closes the link on every path after a successful
// open, and returns 0 or a failure code. The caller owns the record and every
// buffer it points to; no request keeps, allocates or frees any of it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One request's parameters; which request reads which field is noted per
// function below.
typedef struct ZrvUsbRomRW {
    void* hDevice;         // device reference from discovery (libusb's device entry)
    uint32_t bufferLen;    // bytes of `buffer` to send or receive
    uint8_t* buffer;       // data to send, or room for what is received
    uint32_t* pActualLen;  // where the count of bytes moved is stored
    uint32_t address;      // chip address, or a media block's sequence number
} ZrvUsbRomRW;

// Parameter probes of the large-memory and media requests: 1 for a usable
// parameter. A null pointer cannot be read and is refused (0).
int ValidParamDWORD(const uint32_t* value);
int ValidParamHANDLE(void* const* handle);
int ValidParamVOID(const void* buffer);

// Identify (request 0x20, IN): reads up to 8 identification bytes into
// `buffer` (`bufferLen` asked); the count lands at `pActualLen`.
// 0; -1 link not opened; -2 the link failed or refused (length above 8).
int ZrvUsbIdentifyHost(ZrvUsbRomRW* request);

// Memory write by control transfer (request 0x01, OUT; the link's own
// 50000 ms time-out applies): `buffer` holds the 32-bit little-endian target
// address, then the data; at most 64 data bytes go out. The count lands at
// `pActualLen`.
// 0; -1 link not opened; -2 the link failed or refused (length below 4).
int ZrvUsbCtrlWr(ZrvUsbRomRW* request);

// Run code at `address` (request 0x05, OUT). The link sets bit 4 of the
// address's lowest byte in place, so `address` comes back with 0x10 set. The
// device is not expected to answer. 0; -1 link not opened; -2 link refused.
int ZrvUsbRunBinCode(ZrvUsbRomRW* request);

// USB port reset of the device; reads `hDevice` only.
// 0 after the reset; -1 null device (nothing printed); -2 link not opened;
// otherwise libusb's negative result of the reset.
int ZrvResetDev(ZrvUsbRomRW* request);

// Large memory write (request 0x11, then bulk OUT in pieces of at most 4 KiB):
// `bufferLen` bytes of `buffer` (at most 65536) to chip memory at `address`.
// Large memory read (request 0x12, then bulk IN in calls of up to 64 KiB):
// `bufferLen` bytes of chip memory at `address` into `buffer`.
// Both store the bytes moved at `pActualLen` once the link opened.
// 0 all moved; -1, -2, -3 a probe refused bufferLen, hDevice, buffer;
// -4 link not opened; -6 fewer bytes moved (command refused three times, a
// transfer failed, or six in a row moved nothing).
int ZrvUsbWriteLargeMem(ZrvUsbRomRW* request);
int ZrvUsbReadLargeMem(ZrvUsbRomRW* request);

// Bootloader text command (request 0x30): `buffer` is the 68-byte command
// text block (64 text bytes, wValue, wIndex). 0; -1 link not opened; -2 the
// link failed or refused (a length other than 68); -3 an exception.
int ZrvUsbTplCmd(ZrvUsbRomRW* request);
// The bootloader's 64-byte status reply (request 0x31) into `buffer`
// (`bufferLen` 64; its first 4 bytes are sent as wValue and wIndex).
// 0; -1 link not opened; -2 the link failed, refused, or timed out.
int ZrvUsbReadStatus(ZrvUsbRomRW* request);
// Bulk command (request 0x34) and its replies on bulk IN, read every 3 s while
// they begin with "Continue:34", for up to 1,200,000 ms.
// 0 the final reply begins with "success"; -926 link not opened; -2 otherwise.
int ZrvUsbBulkCmd(ZrvUsbRomRW* request);

// Not implemented on this platform: each prints so (without a line end),
// touches none of its arguments and returns 0.
int ZrvGetUpdateComplete(const char* deviceName, char* text, unsigned long* value);
int ZrvSetFileCopyCompleteEx(const char* deviceName, const char* text, int textLength);

#ifdef __cplusplus
}
#endif
