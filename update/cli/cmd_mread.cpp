// mread (an upload from storage or memory into a file or onto the console)
// and down (a file streamed with media writes alone).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cmd_media.h"
#include "console.h"
#include "device_argument.h"
#include "text_command.h"
#include "update_cli.h"

namespace {

using namespace zrv::cli;

// These results are returned as positive numbers just as they stand, not passed through
// site_result, which would turn 980 into -981.
constexpr int kUsage = 980;
constexpr int kBadArguments = 993;
constexpr int kUploadRefused = 1004;
constexpr int kReceiveFailed = 1011;

// Positions in the word list; kOutput is optional, so it may be read only when count is at least
// 5.
enum Item { kMedia = 0, kTarget, kType, kCount, kOutput };

}  // namespace

// Works in two stages on the same record: a text command announces the exact byte count, then
// ReadMediaFile collects that many bytes into the file or, without an output word, onto the
// console.
extern "C" int update_sub_cmd_mread(ZrvUsbRomRW* record, int count, char** list) {
    if (count < 4) {
        update_help();
        return kUsage;
    }
    // Base 0 accepts decimal, 0x and leading-0 octal; a word without digits gives 0, which the
    // check below refuses.
    const long long bytes = std::strtoll(list[kCount], nullptr, 0);
    const char* output = count > kOutput ? list[kOutput] : nullptr;
    // A negative count would be announced as an enormous upload.
    if (std::strcmp(list[kType], "normal") != 0 || bytes <= 0) {
        zrv_printf("Err args in mread: check filetype and readSize\n");
        return kBadArguments;
    }
    RecordScope scope(record);
    TextCommand command;
    if (!command.Format("upload %s %s %s 0x%lX", list[kMedia], list[kTarget], list[kType],
                        static_cast<unsigned long>(bytes)))
        return command.ReportTooLong();
    if (command.SendBulk(record) != 0) {
        zrv_printf("ERR: ZrvUsbBulkCmd failed!\n");
        return kUploadRefused;
    }
    record->bufferLen = static_cast<uint32_t>(bytes);
    if (ReadMediaFile(record, output, static_cast<uint64_t>(bytes)) != 0) {
        zrv_printf("ERR: ReadMediaFile failed!\n");
        return kReceiveFailed;
    }
    return 0;
}

namespace zrv::cli {

// The argument count includes program and sub-command, so three words mean a file for device 0 and
// four mean a device word and a file. Success and failure share one exit code; only the printed
// text tells them apart.
int down_command(int argc, char** argv) {
    int device = 0;
    const char* path = nullptr;
    if (argc == 4) {
        device = short_device_word(argv[2]);
        if (device < 0) {
            std::printf("please input dev_no like 'dev0'\n");
            return kExitCodeUnreported;
        }
        path = argv[3];
    } else if (argc == 3) {
        path = argv[2];
    } else {
        update_help();
        return kExitCodeUnreported;
    }
    ZrvUsbRomRW record{};
    uint32_t count = 0;
    record.pActualLen = &count;
    if (update_scan(&record.hDevice, 0, device, nullptr) != 0) {
        std::printf("can not find device\n");
        return kExitCodeUnreported;
    }
    // A zero scan result alone is not enough: the handle starts null in the zeroed record and must
    // have been filled in before media writes begin.
    if (record.hDevice == nullptr) {
        zrv_printf("ERR: can not open dev%d device, maybe it not exist!\n", device);
        return kExitCodeUnreported;
    }
    if (WriteMediaFile(&record, path) != 0) zrv_printf("ERR:write data to media failed\n");
    return kExitCodeUnreported;
}

}  // namespace zrv::cli
