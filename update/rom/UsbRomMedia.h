// Media (storage) transfers of the request layer: one block of an image
// written to, or read from, the bootloader's download/upload target, the
// media command block behind them, and the Android sparse image probe.
#pragma once

#include <stdint.h>

#include "UsbRomDll.h"
#include "ZrvLibusb.h"

#ifdef __cplusplus
extern "C" {
#endif

// Writes one block (`bufferLen` bytes of `buffer`, at most 64 KiB) with
// request 0x32 and its bulk data, then polls the acknowledgement on bulk IN
// ("Continue:32" busy, every 500 ms for up to 720 s; "OK!!" accepted);
// a block that is not accepted is sent again, 3 attempts in all. `address`
// is the block's sequence number; `pActualLen` is not used.
// 0 accepted; -1/-2/-3 probes; -4 link not opened; -6 command refused;
// -7 bulk write failed; -799 short bulk write; -811 reply read failed;
// -816 reply shorter than 11 bytes; other non-zero: never accepted.
int ZrvWriteMedia(ZrvUsbRomRW* request);
// Reads one block of `bufferLen` bytes into `buffer` (request 0x33, then one
// bulk read); the count lands at `pActualLen`.
// 0; -1/-2/-3 probes; -4 link not opened; -5 command refused; -6 bulk read
// failed; -7 fewer bytes than asked (what arrived stays in `buffer`).
int ZrvReadMedia(ZrvUsbRomRW* request);

// Build the 128-byte media command block (attempt, length, sequence field,
// checksum at 0..15; transfer length at 64) and send it as request 0x32
// (direction 0) or 0x33 (direction non-zero). The link's result: 1 sent.
int RWMediaCMD(ZrvUsbDrv* link, int attempt, int length, int checksum, int sequence,
               int transferLength, int direction, uint32_t timeout);
int WriteMediaCMD(ZrvUsbDrv* link, int attempt, int length, int checksum, int sequence,
                  int transferLength, uint32_t timeout);
int ReadMediaCMD(ZrvUsbDrv* link, int attempt, int length, int checksum, int sequence,
                 int transferLength, uint32_t timeout);

// 1 when the bytes begin with an Android sparse image header (magic, major
// version 1, header sizes 28 and 12), printing that a sparse image was
// found; else 0.
int simg_probe(const unsigned char* data, uint32_t length);
// simg_probe over the first 8 KiB of the file; 0 (with a message) for a file
// that cannot be opened.
int is_file_format_sparse(const char* path);

#ifdef __cplusplus
}
#endif
