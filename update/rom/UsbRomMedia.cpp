// Media write and read requests.
#include "UsbRomMedia.h"

#include <unistd.h>

#include <cstring>

#include "UsbRomReplies.h"
#include "ZrvBlockSum.h"
#include "ZrvTick.h"
#include "Zrvdbglog.h"

namespace {

constexpr uint32_t kCommandTimeoutMs = 5000;
constexpr uint32_t kMaxPiece = 65536;
constexpr int kAttempts = 3;
// Acknowledgement poll: a reply is read 256 bytes at a time into a 512-byte
// buffer (UsbRomReplies.h tells what it says).
constexpr uint32_t kReplyBuffer = 512;
// Half of the buffer, so the upper 256 bytes keep their initial zeros whatever a reply holds.
constexpr uint32_t kReplyRead = 256;
constexpr char kAccepted[] = "OK!!";
// The array includes the terminating NUL, so its size is 5 and 4 bytes are compared.
constexpr uint32_t kAcceptedLength = sizeof kAccepted - 1;
constexpr uint32_t kPollIntervalUs = 500000;
// The limit is inclusive: a read may still start at 719999 ms, but not at 720000.
constexpr uint32_t kPollLimitMs = 719999;

// Codes -1 to -4 mean the same in both requests; below that they differ: -6 is a refused command
// when writing but a failed bulk read when reading.
constexpr int kProbeLength = -1;
constexpr int kProbeDevice = -2;
constexpr int kProbeBuffer = -3;
constexpr int kOpenFailed = -4;

// The first two probes receive addresses of fields inside the record, so with a valid record only
// a null buffer is refused here. A bufferLen of zero passes, since the value itself is not
// examined.
int probe(ZrvUsbRomRW* request) {
    if (ValidParamDWORD(&request->bufferLen) != 1) return kProbeLength;
    if (ValidParamHANDLE(&request->hDevice) != 1) return kProbeDevice;
    if (ValidParamVOID(request->buffer) != 1) return kProbeBuffer;
    return 0;
}

}  // namespace

// Each attempt runs command, data and acknowledgement poll in that order. Only a missing
// acceptance leads to another attempt; a failed or short transfer returns at once with its own
// code.
extern "C" int ZrvWriteMedia(ZrvUsbRomRW* request) {
    if (const int refused = probe(request)) return refused;
    ZrvLinkScope link(request->hDevice);
    if (!link.is_open()) {
        zrv_printf("Open device failed\n");
        return kOpenFailed;
    }
    const uint32_t sum = checksum_64K(request->buffer, static_cast<int>(request->bufferLen));
    // The block number sits above four zero bits, so block 3 is sent as 0x30; the top four bits of
    // address are lost.
    const uint32_t sequence = request->address << 4;
    const uint32_t piece = request->bufferLen < kMaxPiece ? request->bufferLen : kMaxPiece;
    // Declared outside the loop because the comparison after the last attempt still needs the
    // final reply.
    uint8_t reply[kReplyBuffer] = {};
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (WriteMediaCMD(link.get(), attempt, static_cast<int>(request->bufferLen), static_cast<int>(sum),
                          static_cast<int>(sequence), static_cast<int>(piece), kCommandTimeoutMs) != 1) {
            zrv_printf("Write media command %d failed\n", static_cast<int>(sequence));
            return -6;
        }
        uint32_t written = 0;
        const int sent = usbWriteFile(link.get(), request->buffer, piece, &written, nullptr);
        if (sent != 1) {
            zrv_printf("usbWriteFile failed ret=%d\n", sent);
            return -7;
        }
        if (written < piece) {
            zrv_printf("[ZrvUsbRom]Err:");
            zrv_printf("Want Write 0x%x, but actual_len 0x%x\n", piece, written);
            return -799;
        }
        // Still busy when the poll runs out: the block is sent again.
        zrv_reply::MediaAck verdict = zrv_reply::MediaAck::Busy;
        const uint32_t start = GetTickCount();
        // Elapsed time starts at zero, so at least one reply is read per attempt. The clock
        // restarts with each attempt, so a device that stays busy can hold the caller for about 36
        // minutes in all.
        for (uint32_t now = start; tick_elapsed(start, now) <= kPollLimitMs; now = GetTickCount()) {
            uint32_t count = 0;
            if (usbReadFile(link.get(), reply, kReplyRead, &count, nullptr) != 1) {
                zrv_printf("[ZrvUsbRom]Err:");
                zrv_printf("usbReadFile failed ret=%d\n", 0);
                return -811;
            }
            verdict = zrv_reply::media_ack_verdict(reply, count);
            if (verdict == zrv_reply::MediaAck::Short) {
                zrv_printf("[ZrvUsbRom]Err:");
                zrv_printf("return size %d < strLenBusy %d\n", static_cast<int>(count), zrv_reply::kStrLenBusy);
                return -816;
            }
            // A reply that is neither busy nor accepted also ends the poll, and the next attempt
            // starts without a pause.
            if (verdict != zrv_reply::MediaAck::Busy) break;
            usleep(kPollIntervalUs);
        }
        if (verdict == zrv_reply::MediaAck::Accepted) return 0;
    }
    // Never accepted: the reply's order against "OK!!" (never 0 here).
    return std::memcmp(reply, kAccepted, kAcceptedLength);
}

extern "C" int ZrvReadMedia(ZrvUsbRomRW* request) {
    if (const int refused = probe(request)) return refused;
    ZrvLinkScope link(request->hDevice);
    if (!link.is_open()) {
        zrv_printf("Open device failed\n");
        return kOpenFailed;
    }
    // Only the length is filled in; attempt, checksum, sequence and transfer length go out as
    // zero. Unlike a write, a refused command or failed read is not repeated.
    if (ReadMediaCMD(link.get(), 0, static_cast<int>(request->bufferLen), 0, 0, 0, kCommandTimeoutMs) != 1) {
        zrv_printf("Read media command failed\n");
        return -5;
    }
    // Cleared only after the command was accepted, so earlier failures leave the caller's data
    // intact, and after a short read the bytes beyond those received are zero.
    std::memset(request->buffer, 0, request->bufferLen);
    uint32_t count = 0;
    const int received = usbReadFile(link.get(), request->buffer, request->bufferLen, &count, nullptr);
    if (received != 1) {
        zrv_printf("usbReadFile failed ret=%d\n", received);
        return -6;
    }
    // On a short read the count is only printed; pActualLen keeps its old value.
    if (count != request->bufferLen) {
        zrv_printf("Want read %d bytes, actual len %d\n", static_cast<int>(request->bufferLen), static_cast<int>(count));
        return -7;
    }
    *request->pActualLen = count;
    return 0;
}
