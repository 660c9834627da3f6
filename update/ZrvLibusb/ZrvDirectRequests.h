// Requests that bypass the control-code dispatchers: chunked memory access,
// the chip password and a chip-information page. Kept apart from the link's
// header so that callers above the request layer see no libusb types: the
// device is the untyped discovery reference.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Direct requests: each opens its own link on `device` (a discovery
// reference), does its transfers with `timeout_ms` each, and closes the link.
//
// Memory read (read != 0) or write of `length` bytes at `address` in chunks of
// at most 64 bytes (request 0x02 IN / 0x01 OUT, address in wValue:wIndex).
// 0 when every chunk moved; -663 when the link cannot be opened; -22 (-EINVAL)
// for a negative length (nothing sent). A failing chunk stops the transfer
// with a message: the result is libusb's negative result of that chunk, or
// -5 (-EIO) when the chunk moved fewer bytes than asked. Never 0 unless all
// `length` bytes moved.
int Zrv_Libusb_Ctrl_RdWr(void* device, uint32_t address, char* data, int length, int read,
                         int timeout_ms);
// Chip password, request 0x35 OUT, wValue = low 16 bits of the signed byte sum.
// libusb's result (bytes sent or negative); -715 open failure; -722 size > 64
// (or negative).
int Zrv_Libusb_Password(void* device, char* data, int size, int timeout_ms);
// Chip-information page `index`, request 0x40 IN. libusb's result (bytes
// received or negative); -768 open failure; -775 size > 64 (or negative).
int Zrv_Libusb_get_chipinfo(void* device, char* buf, int size, int index, int timeout_ms);

#ifdef __cplusplus
}
#endif
