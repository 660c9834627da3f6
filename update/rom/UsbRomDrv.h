// Building blocks of the bulk requests: the 32-bit field store of command
// blocks, one bulk transfer each way, the large-memory command block and the
// 16-bit large-memory checksum.
#pragma once

#include <stdint.h>

#include "ZrvLibusb.h"

#ifdef __cplusplus
extern "C" {
#endif

// Stores `value` into the four bytes at `out`, least significant first.
void itoa1(int32_t value, uint8_t* out);

// One bulk transfer on the open link (usbWriteFile / usbReadFile): the number
// of bytes moved (0 or more), or -1 when the link reports failure.
int write_bulk_usb(ZrvUsbDrv* link, const void* data, uint32_t length);
int read_bulk_usb(ZrvUsbDrv* link, void* data, uint32_t length);

// Internet checksum (RFC 1071) of the first `length` bytes: 16-bit
// little-endian words summed in 64 bits, an odd last byte added as it is,
// folded twice and complemented. "abc" gives 0x9D3B, no bytes 0xFFFF.
uint16_t checksum(const void* data, int32_t length);
// Its worker: the unfolded 64-bit sum (0 for a length of 0 or below).
uint64_t checksum_add(const void* data, int32_t length);

// The 128-byte large-memory command block (address at 0, length at 4,
// checksum at 8, sequence at 12, transfer size at 64, the rest zero) sent
// through IOCTL_READ_LARGE_MEM when `direction` is non-zero, else
// IOCTL_WRITE_LARGE_MEM. The link's result: 1 sent, 0 not.
int RWLargeMemCMD(ZrvUsbDrv* link, unsigned long address, int32_t length, int32_t transferSize,
                  int32_t checksum, int32_t sequence, int direction);
int WriteLargeMemCMD(ZrvUsbDrv* link, unsigned long address, int32_t blockLength,
                     int32_t transferSize, int32_t checksum, int32_t sequence);
int ReadLargeMemCMD(ZrvUsbDrv* link, unsigned long address, int32_t length, int32_t transferSize,
                    int32_t checksum, int32_t sequence);

// Process-wide sequence counters of the large-memory requests (never reset):
// WriteSeqNum counts bulk data writes, ReadSeqNum read requests.
extern int32_t WriteSeqNum;
extern int32_t ReadSeqNum;

#ifdef __cplusplus
}
#endif
