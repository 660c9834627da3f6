// Media and partition commands: images streamed between PC files and the
// bootloader's storage ("store") or memory ("mem").
#pragma once

#include <stdint.h>

#include "UsbRomDll.h"

#ifdef __cplusplus
extern "C" {
#endif

// The mwrite sequence on list = file, media, partition or address, image
// type, [verify file]: announce the download, stream the file, check the
// status, send the verify text. 0; -236, -259, -295, -302, -309, -323, -349;
// -345 a verify file too long for the verify command; -241 a command text
// too long for its block. Nothing is sent when the image or the verify file
// is missing, empty or too long.
int do_cmd_mwrtie(char** list, int count, ZrvUsbRomRW* record);
// Streams the whole file with media writes (sequence numbers from 0),
// printing progress every percent or 4 MiB, whichever is larger. 0 or -1.
int WriteMediaFile(ZrvUsbRomRW* record, const char* path);
// Receives `size` bytes with media reads into the file at `path`, or onto
// the console (memory view) when `path` is null. 0 or -1; a file left
// incomplete by a failure is removed.
int ReadMediaFile(ZrvUsbRomRW* record, const char* path, uint64_t size);
// mread media partition|address normal count [file]. 0; 980, 993, 1004, 1011.
int update_sub_cmd_mread(ZrvUsbRomRW* record, int count, char** list);

#ifdef __cplusplus
}
#endif

namespace zrv::cli {

// partition part file [type] [verify file]: mwrite of the file to the
// storage partition, the type found by the sparse probe when not given.
int partition_command(ZrvUsbRomRW* record, char** list, int count);
// down [devN] file: the file streamed with media writes alone. The exit
// code stays unreported on every path.
int down_command(int argc, char** argv);

}  // namespace zrv::cli
