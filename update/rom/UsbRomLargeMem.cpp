// Large memory transfers: a command block by control transfer announces the
// transfer, the data follow on the bulk endpoints.
#include "UsbRomDll.h"
#include "UsbRomDrv.h"
#include "ZrvWire.h"

extern "C" {
int32_t WriteSeqNum = 0;
int32_t ReadSeqNum = 0;
}

namespace {

namespace lm = zrv_wire::large_mem;

constexpr uint32_t kMaxBlock = 65536;       // one write request, one bulk read
constexpr uint32_t kMaxWritePiece = 4096;   // one bulk write
constexpr uint32_t kReadPieceLarge = 4096;  // transfer size of reads from 4 KiB on
constexpr uint32_t kReadPieceSmall = 512;   // ... and the cap below that
constexpr int kAttempts = 3;                // command blocks tried per request
constexpr int kZeroTransfersEnd = 6;        // zero-byte transfers in a row that end it

constexpr int kOk = 0;
constexpr int kBadLength = -1;
constexpr int kBadDevice = -2;
constexpr int kBadBuffer = -3;
constexpr int kOpenFailed = -4;
constexpr int kIncomplete = -6;

uint32_t at_most(uint32_t value, uint32_t cap) { return value < cap ? value : cap; }

int probe(ZrvUsbRomRW* request) {
    if (ValidParamDWORD(&request->bufferLen) != 1) return kBadLength;
    if (ValidParamHANDLE(&request->hDevice) != 1) return kBadDevice;
    if (ValidParamVOID(request->buffer) != 1) return kBadBuffer;
    return kOk;
}

// The data phase both directions share: up to three command attempts, then
// transfers until every byte moved, a transfer failed, or six in a row moved
// nothing. Returns the bytes moved.
template <typename SendCommand, typename Transfer>
uint32_t move_data(uint32_t length, SendCommand send_command, Transfer transfer) {
    uint32_t done = 0;
    bool accepted = false;
    int zero_run = 0;
    for (int attempt = 0; attempt < kAttempts && !accepted; ++attempt) {
        uint32_t remaining = length;
        while (remaining > 0) {
            if (!accepted) {
                if (send_command(remaining) != 1) break;  // refused: next attempt
                accepted = true;
            }
            const int moved = transfer(done, remaining);
            if (moved == 0) {
                if (++zero_run >= kZeroTransfersEnd) return done;
                continue;
            }
            zero_run = 0;
            if (moved < 0) return done;
            done += static_cast<uint32_t>(moved);
            remaining -= static_cast<uint32_t>(moved);
        }
        if (accepted) break;  // data phase over (remaining reached 0)
    }
    return done;
}

}  // namespace

extern "C" int RWLargeMemCMD(ZrvUsbDrv* link, unsigned long address, int32_t length,
                             int32_t transferSize, int32_t checksum, int32_t sequence,
                             int direction) {
    uint8_t block[lm::kBlockSize] = {};
    itoa1(static_cast<int32_t>(address & 0xFFFFFFFFul), block + lm::kAddress);
    itoa1(length, block + lm::kLength);
    itoa1(checksum, block + lm::kChecksum);
    itoa1(sequence, block + lm::kSequence);
    itoa1(transferSize, block + lm::kTransferSize);
    uint32_t count = 0;
    return usbDeviceIoControl(link, direction ? IOCTL_READ_LARGE_MEM : IOCTL_WRITE_LARGE_MEM, block,
                              lm::kBlockSize, nullptr, 0, &count, nullptr);
}

extern "C" int WriteLargeMemCMD(ZrvUsbDrv* link, unsigned long address, int32_t blockLength,
                                int32_t transferSize, int32_t checksum, int32_t sequence) {
    return RWLargeMemCMD(link, address, blockLength, transferSize, checksum, sequence, 0);
}

extern "C" int ReadLargeMemCMD(ZrvUsbDrv* link, unsigned long address, int32_t length,
                               int32_t transferSize, int32_t checksum, int32_t sequence) {
    return RWLargeMemCMD(link, address, length, transferSize, checksum, sequence, 1);
}

extern "C" int ZrvUsbWriteLargeMem(ZrvUsbRomRW* request) {
    if (const int refused = probe(request); refused != kOk) return refused;
    ZrvLinkScope link(request->hDevice);
    if (!link.is_open()) return kOpenFailed;
    // Zero-extended into the 32-bit field.
    const int32_t sum = checksum(request->buffer, static_cast<int32_t>(request->bufferLen));
    const uint32_t done = move_data(
        request->bufferLen,
        [&](uint32_t remaining) {
            return WriteLargeMemCMD(link.get(), request->address,
                                    static_cast<int32_t>(at_most(remaining, kMaxBlock)),
                                    static_cast<int32_t>(at_most(remaining, kMaxWritePiece)), sum,
                                    WriteSeqNum);
        },
        [&](uint32_t offset, uint32_t remaining) {
            ++WriteSeqNum;
            return write_bulk_usb(link.get(), request->buffer + offset,
                                  at_most(remaining, kMaxWritePiece));
        });
    *request->pActualLen = done;
    return done == request->bufferLen ? kOk : kIncomplete;
}

extern "C" int ZrvUsbReadLargeMem(ZrvUsbRomRW* request) {
    if (const int refused = probe(request); refused != kOk) return refused;
    ++ReadSeqNum;
    ZrvLinkScope link(request->hDevice);
    if (!link.is_open()) return kOpenFailed;
    // The checksum of what the buffer held before, sign-extended from 16 bits.
    const int32_t sum = static_cast<int16_t>(
        checksum(request->buffer, static_cast<int32_t>(request->bufferLen)));
    const uint32_t done = move_data(
        request->bufferLen,
        [&](uint32_t remaining) {
            const uint32_t block = at_most(remaining, kMaxBlock);
            const uint32_t piece =
                block >= kReadPieceLarge ? kReadPieceLarge : at_most(block, kReadPieceSmall);
            return ReadLargeMemCMD(link.get(), request->address,
                                   static_cast<int32_t>(request->bufferLen),
                                   static_cast<int32_t>(piece), sum, ReadSeqNum);
        },
        [&](uint32_t offset, uint32_t remaining) {
            return read_bulk_usb(link.get(), request->buffer + offset,
                                 at_most(remaining, kMaxBlock));
        });
    *request->pActualLen = done;
    return done == request->bufferLen ? kOk : kIncomplete;
}
