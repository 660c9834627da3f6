// `update tplcmd | tplstat | bulkcmd`: text commands to the bootloader and its
// status reply.
#include <cstdio>
#include <cstring>

#include "UsbRomDll.h"
#include "channel_commands.h"
#include "console.h"
#include "status_reply.h"
#include "text_command.h"
#include "update_cli.h"

namespace zrv::cli {

namespace {

constexpr uint32_t kStatusLength = kTextStatusLength;
constexpr int kStatusTries = 5;

constexpr int kTplCmdFailed = 973;
constexpr int kBulkCmdFailed = -1326;

// False (with the error printed at `site`) when the text and its NUL do not
// fit the 64 bytes that travel: nothing is sent then.
bool take_text(const char* text, TextCommand& command, int site) {
    if (command.Assign(text)) return true;
    report_at(site, "command text of %zu characters is too long, at most %zu are sent\n",
              std::strlen(text), kTextCommandMax);
    return false;
}

// The reply may fill all 64 bytes without a NUL: printed up to 64 characters.
void print_reply(const uint8_t* reply) {
    std::printf("reply %s \n", status_reply_text(reply).c_str());
}

ZrvUsbRomRW status_record(void* device, uint8_t* reply) {
    ZrvUsbRomRW status{};
    status.hDevice = device;
    status.buffer = reply;
    status.bufferLen = kStatusLength;
    status.pActualLen = nullptr;
    return status;
}

}  // namespace

int tplstat_command(void* device) {
    uint8_t reply[kStatusLength] = {};
    ZrvUsbRomRW status = status_record(device, reply);
    if (ZrvUsbReadStatus(&status) == 0) {
        print_reply(reply);
    } else {
        std::printf("ERR: ZrvUsbReadStatus failed!\n");
    }
    return kExitCodeUnreported;
}

int bulkcmd_command(void* device, const char* text) {
    TextCommand command;
    if (!take_text(text, command, 1318)) return site_result(1318);
    ZrvUsbRomRW request{};
    request.hDevice = device;
    if (command.SendBulk(&request) != 0) {
        std::printf("ERR: ZrvUsbBulkCmd failed!\n");
        return kBulkCmdFailed;
    }
    return 0;
}

}  // namespace zrv::cli

extern "C" int update_sub_cmd_tplcmd(ZrvUsbRomRW* record, const char* command) {
    using namespace zrv::cli;
    TextCommand block;
    // A text that does not fit is refused before anything is sent, as a
    // failure of tplcmd.
    const bool fits = take_text(command, block, 955);
    ZrvUsbRomRW request{};
    request.hDevice = record->hDevice;
    if (fits && block.SendTpl(&request) == 0) {
        uint8_t reply[kStatusLength] = {};
        ZrvUsbRomRW status = status_record(record->hDevice, reply);
        for (int attempt = 0; attempt < kStatusTries; ++attempt) {
            if (ZrvUsbReadStatus(&status) == 0) {
                print_reply(reply);
                return 0;
            }
        }
    }
    std::printf("ERR: ZrvUsbTplCmd failed!\n");
    return kTplCmdFailed;
}
