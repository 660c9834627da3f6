// The `update` command line: help, scan and the sub-command handlers that the
// dispatcher calls with its request record. Handlers return the run's exit
// code (0 for success; failure codes as documented per handler).
#pragma once

#include <stdint.h>

#include "UsbRomDll.h"

#ifdef __cplusplus
extern "C" {
#endif

// Prints the 35-line usage text.
void update_help(void);

// Scans for devices of one type; selects one (device_number != -2) into
// *device_out and/or prints the list (list != 0). A null ms_name scans for the
// boot-mode device, a non-null one for the mass-storage type (never found).
// 0; -182 no device of the type; -191 device_number not below the count;
// -197 device_number beyond the name slots; -203 device_out null.
int update_scan(void** device_out, int list, int device_number, char* ms_name);

// Prints `length` bytes as rows of four 32-bit little-endian words, the first
// row labelled `address`. Whole words are read: the buffer must hold `length`
// rounded up to a multiple of 4. Returns 0.
int _print_memory_view(const void* buffer, uint32_t length, uint32_t address);

// identify: asks for idLen reply bytes (4 by default, at most 8) into `reply`
// (a buffer of at least idLen bytes, or null for a local one) and prints the
// version and, in the ROM stage, the password and page-map state.
// 0; -781 idLen below 4; 790 request failed; -800 all-zero version.
int update_sub_cmd_identify_host(ZrvUsbRomRW* record, int idLen, uint8_t* reply);

// chipid: prints the 12-byte chip id. 0; -871, -876, -908, -916, -924.
int update_sub_cmd_get_chipid(ZrvUsbRomRW* record, char** list, int count);

// chipinfo pageIndex [file|-] [nBytes] [startOffset]: one chip-information
// page to the console or a file. 0; -543, -547, -554, -564, -570.
int update_sub_cmd_get_chipinfo(ZrvUsbRomRW* record, char** list, int count);

// password file: sends at most 64 bytes read from the file (twice, 5 s apart,
// for chip families up to 39). 0; -1, -497, -506, -512, or the request's
// negative result.
int update_sub_cmd_set_password(ZrvUsbRomRW* record, char** list, int count);

// write, cwr, read, dump, wreg, write2, boot with their words (list, count).
// 0; 599 fewer than 2 words; -705 input file not opened; -751 a write request
// failed; -655 a read request failed; -637, -664, -668 the output file could
// not be opened, written or closed; wreg: the control write's result; and
// -710, -712, -714, -716, -722, -736 for an input file that cannot be sent.
int update_sub_cmd_read_write(ZrvUsbRomRW* record, const char* name, char** list, int count);

// run ADDRESS, rreg COUNT ADDRESS [file]. run: the run request's result;
// rreg: the last control read's result, or -393, -411, -415 for the output
// file; both -377 without their address.
int update_sub_cmd_run_and_rreg(ZrvUsbRomRW* record, const char* name, char** list, int count);

// tplcmd: `command` as a bootloader text command, then up to 5 status reads.
// 0 on success; 973 otherwise (also for a text of 64 characters or more).
int update_sub_cmd_tplcmd(ZrvUsbRomRW* record, const char* command);

// Reads page 1 and stores the chip family (bytes 4 to 7). 0; -470 short page.
int _update_get_chip_family(ZrvUsbRomRW* record, uint32_t* family);

#ifdef __cplusplus
}
#endif
