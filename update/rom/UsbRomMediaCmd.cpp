// The media command block: 128 bytes, zero but for its little-endian fields;
// the link layer sends the part the device reads.
#include "UsbRomDrv.h"
#include "UsbRomMedia.h"
#include "ZrvWire.h"

namespace {

namespace media = zrv_wire::media;

}  // namespace

// Takes checksum before sequence, while the block holds sequence before checksum. All of these are
// plain int, so swapped arguments would compile without complaint; the named offsets decide where
// each value lands.
extern "C" int RWMediaCMD(ZrvUsbDrv* link, int attempt, int length, int checksum, int sequence,
                          int transferLength, int direction, uint32_t timeout) {
    uint8_t block[media::kBlockSize] = {};
    itoa1(attempt, block + media::kAttempt);
    // Least significant byte first: a length of 65536 is stored as 00 00 01 00.
    itoa1(length, block + media::kLength);
    itoa1(sequence, block + media::kSequence);
    itoa1(checksum, block + media::kChecksum);
    itoa1(transferLength, block + media::kTransferLength);
    // Receives the transfer count, which is then dropped; callers learn only the link's result.
    uint32_t count = 0;
    return usbDeviceIoControlEx(link, direction ? IOCTL_READ_MEDIA : IOCTL_WRITE_MEDIA, block, media::kBlockSize,
                                nullptr, 0, &count, nullptr, timeout);
}

// Passes direction 0, which selects the write code; ReadMediaCMD differs only in passing 1.
extern "C" int WriteMediaCMD(ZrvUsbDrv* link, int attempt, int length, int checksum, int sequence,
                             int transferLength, uint32_t timeout) {
    return RWMediaCMD(link, attempt, length, checksum, sequence, transferLength, 0, timeout);
}

extern "C" int ReadMediaCMD(ZrvUsbDrv* link, int attempt, int length, int checksum, int sequence,
                            int transferLength, uint32_t timeout) {
    return RWMediaCMD(link, attempt, length, checksum, sequence, transferLength, 1, timeout);
}
