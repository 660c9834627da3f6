// `update tplcmd | tplstat | bulkcmd`: text commands to the bootloader and its
// status reply.
#include <cstdio>
#include <cstring>

#include "UsbRomDll.h"
#include "channel_commands.h"
#include "console.h"
#include "update_cli.h"

namespace zrv::cli {

namespace {

// The command text block: 64 text bytes (the text and its NUL), wValue 0 and
// wIndex 1, built in a zeroed work buffer.
constexpr std::size_t kBlockBuffer = 128;
constexpr uint32_t kBlockLength = 68;
constexpr std::size_t kTextRoom = 64;
constexpr std::size_t kIndexByte = 66;
constexpr uint32_t kStatusLength = 64;
constexpr int kStatusTries = 5;

constexpr int kTplCmdFailed = 973;
constexpr int kBulkCmdFailed = -1326;

struct CommandBlock {
    uint8_t bytes[kBlockBuffer] = {};
};

// False (with the error printed at `site`) when the text and its NUL do not
// fit the 64 bytes that travel: nothing is sent then.
bool build_block(const char* text, CommandBlock& block, int site) {
    const std::size_t length = std::strlen(text);
    if (length >= kTextRoom) {
        report_at(site, "command text of %zu characters is too long, at most %zu are sent\n", length,
                  kTextRoom - 1);
        return false;
    }
    std::memcpy(block.bytes, text, length + 1);
    block.bytes[kIndexByte] = 1;
    return true;
}

// The reply may fill all 64 bytes without a NUL: printed up to 64 characters.
void print_reply(const uint8_t* reply) {
    std::printf("reply %.*s \n", static_cast<int>(kStatusLength), reinterpret_cast<const char*>(reply));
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
    CommandBlock block;
    if (!build_block(text, block, 1318)) return site_result(1318);
    uint32_t count = 0;
    ZrvUsbRomRW command{};
    command.hDevice = device;
    command.buffer = block.bytes;
    command.bufferLen = kBlockLength;
    command.pActualLen = &count;
    if (ZrvUsbBulkCmd(&command) != 0) {
        std::printf("ERR: ZrvUsbBulkCmd failed!\n");
        return kBulkCmdFailed;
    }
    return 0;
}

}  // namespace zrv::cli

extern "C" int update_sub_cmd_tplcmd(ZrvUsbRomRW* record, const char* command) {
    using namespace zrv::cli;
    CommandBlock block;
    // A text that does not fit is refused before anything is sent, as a
    // failure of tplcmd.
    const bool fits = build_block(command, block, 955);
    uint32_t count = 0;
    ZrvUsbRomRW request{};
    request.hDevice = record->hDevice;
    request.buffer = block.bytes;
    request.bufferLen = kBlockLength;
    request.pActualLen = &count;
    if (fits && ZrvUsbTplCmd(&request) == 0) {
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
