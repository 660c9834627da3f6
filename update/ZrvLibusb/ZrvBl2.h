// The host side of BL2's download conversation: BL2 asks for pieces of a FIP
// image one request block at a time, and the host serves each from the file.
//
// Results: 0 for success, otherwise a negative code fixed per failure site
// (the number printed in "[LUSB]ERR(L%d):", plus one, negated). Everything
// goes to the console through zrv_printf with the tag "[LUSB]".
// One BL2 exchange at a time: the status word lives in one buffer of the module.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <usb.h>

#include "ZrvBl2Commands.h"

#ifdef __cplusplus
extern "C" {
#endif

// A data request as the parser hands it on.
typedef struct ZrvBl2Cmd_Download {
    uint32_t offset;        // of the wanted bytes in the image file
    uint32_t dataSize;      // number of bytes wanted
    uint32_t seq;           // sequence number, echoed in the trailer
    uint32_t needChecksum;  // 1: the trailer carries the data's checksum_64K sum; 0: it carries 0
} ZrvBl2Cmd_Download;

// What the parser fills for a request (only data requests carry fields).
typedef union ZrvBl2Cmd_u {
    ZrvBl2Cmd_Download download;
} ZrvBl2Cmd_u;

// Kinds of request block, the parser's `cmd` output.
enum {
    BL2_CMD_DOWNLOAD = 0xABCD,     // requestType 0, flags bit 7 clear
    BL2_CMD_UNSUPPORTED = 0xABCE,  // requestType 0, flags bit 7 set
    BL2_CMD_END = 0xABCF,          // requestType 1: BL2 is done and hands over to the TPL
    BL2_CMD_ERROR = 0xABD0,        // any other requestType: BL2 reports an error
};

// Fetches one request block (0x50, then 512 bytes on bulk IN), classifies it
// into *cmd, fills record->download for a data request, and answers it with a
// status word ("OKAY" for data and end, "FAIL" otherwise). 0, or -1092 (start
// request failed), -1101 (block not received whole), -1140 (status word not sent).
int _Zrv_Libusb_bl2_cmd_parser(usb_dev_handle* handle, int* cmd, ZrvBl2Cmd_u* record);

// Sends the bytes of one data request from `file`, which the caller has
// positioned at request->offset, in blocks of at most 64 KiB through `buffer`
// (at least 65536 bytes), then the trailer, then reads BL2's verdict on the
// checksum (reported, not acted upon). The request must lie inside the file:
// that is checked before anything is read. 0, or -1027/-1058 (announcement),
// -1033 (file), -1039 (data not sent), -1047 (block not accepted), -1069
// (trailer not sent).
int _Zrv_Libusb_bl2_secure_download(usb_dev_handle* handle, FILE* file, char* buffer,
                                    const ZrvBl2Cmd_Download* request);

// Sends a status word ("OKAY" when okay, else "FAIL") when send is true;
// otherwise receives one into the module's buffer, points *reply at it (when
// reply is not null) and requires "OKAY". 0, -837 (not moved whole), -843
// (received but not "OKAY").
int _Zrv_Libusb_bl2_csw(usb_dev_handle* handle, bool send, bool okay, char** reply);

#ifdef __cplusplus
}
#endif
