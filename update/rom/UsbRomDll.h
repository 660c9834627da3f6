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

// Not implemented on this platform: each prints so (without a line end),
// touches none of its arguments and returns 0.
int ZrvGetUpdateComplete(const char* deviceName, char* text, unsigned long* value);
int ZrvSetFileCopyCompleteEx(const char* deviceName, const char* text, int textLength);

#ifdef __cplusplus
}
#endif
