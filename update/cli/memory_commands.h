// Pieces of the memory commands shared between their files.
#pragma once

#include "UsbRomDll.h"

namespace zrv::cli {

// `read` (512-byte requests) or `dump` (up to 64 KiB requests) of the byte
// count in list[0] from the address already in record->address, to the file
// list[2] or, without one, to the console as a memory view.
// 0; -637 output not opened; -655 read failed; -664 short file write;
// -668 file not closed (the unfinished file is removed).
int dump_memory(ZrvUsbRomRW* record, bool dump, char** list, int count);

}  // namespace zrv::cli
