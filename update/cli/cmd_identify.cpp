// `update identify` and `update chipid`.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ZrvDirectRequests.h"
#include "chip_id_source.h"
#include "chip_page.h"
#include "console.h"
#include "record_fields.h"
#include "update_cli.h"

namespace {

using namespace zrv::cli;

// The identify reply: at most 8 bytes; the local buffer has room to spare.
constexpr int kIdentifyReplyMax = 8;
constexpr int kIdentifyLocalBufferSize = 12;
constexpr int kIdentifyMinLength = 4;
constexpr int kIdentifyDefaultLength = 4;

// Reply bytes.
constexpr int kVersionBytes = 4;
constexpr int kStageByte = 3;
constexpr int kNeedPasswordByte = 4;
constexpr int kPasswordPassedByte = 5;
constexpr int kPageMap6Byte = 6;
constexpr int kPageMap7Byte = 7;

// Boot stages named by the stage byte.
constexpr uint8_t kStageRom = 0;
constexpr uint8_t kStageBl2 = 8;

// A failed identify request prints no site and returns this, positive and
// still a failure.
constexpr int kIdentifyRequestFailed = 790;

// Reads the byte as signed, so 0xff is shown as -1.
int signed_byte(uint8_t byte) { return static_cast<int8_t>(byte); }

}  // namespace

// Asks the device to identify itself and prints the version, then the password and page-map state
// if the stage byte is 0. A null reply means the caller wants only the printout; otherwise the
// caller's buffer must hold idLen bytes, since that length goes into the request.
extern "C" int update_sub_cmd_identify_host(ZrvUsbRomRW* record, int idLen, uint8_t* reply) {
    if (idLen < kIdentifyMinLength) {
        return fail_at(780, "idLen %d invalid\n", idLen);
    }
    uint8_t local_reply[kIdentifyLocalBufferSize];
    if (reply == nullptr) {
        reply = local_reply;
        std::memset(local_reply, 0, sizeof local_reply);
    } else {
        // Bytes the device does not send must read as 0 below.
        std::memset(reply, 0, static_cast<std::size_t>(std::min(idLen, kIdentifyReplyMax)));
    }

    uint32_t received = 0;
    {
        // pActualLen, and buffer when reply was null, point at locals of this call, so the record
        // is changed only under this scope, which ends before the reply is examined.
        RecordScope restore(record);
        record->buffer = reply;
        record->bufferLen = static_cast<uint32_t>(idLen);
        record->pActualLen = &received;
        if (ZrvUsbIdentifyHost(record) != 0) {
            std::printf("ERR: get info from device failed\n");
            return kIdentifyRequestFailed;
        }
    }
    // Shows no more than arrived, was asked for and belongs to the reply: with idLen 4, a received
    // count of 8 still shows 4.
    const uint32_t shown = std::min(
        {received, static_cast<uint32_t>(idLen), static_cast<uint32_t>(kIdentifyReplyMax)});

    std::printf("This firmware version is ");
    for (uint32_t i = 0; i < shown; ++i) {
        std::printf("%d%c", signed_byte(reply[i]), i + 1 < shown ? '-' : '\n');
    }

    const uint32_t version_bytes = std::min(shown, static_cast<uint32_t>(kVersionBytes));
    // An empty range has no nonzero byte, so a reply without data fails here just as four zero
    // bytes do.
    const bool any_version =
        std::any_of(reply, reply + version_bytes, [](uint8_t byte) { return byte != 0; });
    if (!any_version) {
        return fail_at(799, "fw ver is error! Maybe SOC wrong state\n");
    }
    if (reply[kStageByte] != kStageRom) {
        return 0;
    }
    // idLen above 5 means that bytes 4 and 5 were both asked for. Those that did not arrive are
    // still 0 from the clearing above, so they cannot announce a password.
    if (idLen > kPasswordPassedByte && reply[kNeedPasswordByte] == 1) {
        std::printf("Need Password...Password check %s\n",
                    reply[kPasswordPassedByte] == 1 ? "OK" : "NG");
    }
    // Byte 7 decides for both maps: when it is 0, nothing is printed even if byte 6 is set.
    if (idLen > kPageMap7Byte && reply[kPageMap7Byte] != 0) {
        std::printf("SupportedPageMap--\t map 6 0x%02x, map 7 0x%02x\n",
                    static_cast<unsigned>(signed_byte(reply[kPageMap6Byte])),
                    static_cast<unsigned>(signed_byte(reply[kPageMap7Byte])));
    }
    return 0;
}

// Identifies the device first, because both the stage check and the choice of source depend on
// that reply. Each source then either fills chip_id or returns a failure, so the print at the end
// has all 12 bytes.
extern "C" int update_sub_cmd_get_chipid(ZrvUsbRomRW* record, char** /*list*/, int /*count*/) {
    uint8_t identify[kIdentifyReplyMax] = {};
    // Four bytes cover the version and the stage, and keep the password and page-map lines out of
    // the output, as those need a longer idLen.
    const int identified = update_sub_cmd_identify_host(record, kIdentifyDefaultLength, identify);
    // Compared with 0 rather than tested for a negative value, because a failed identify request
    // returns the positive 790.
    if (identified != 0) {
        return fail_at(870, "Fail in identifyHost, ret=%d\n", identified);
    }
    if (identify[kStageByte] != kStageRom && identify[kStageByte] != kStageBl2) {
        return fail_at(875, "romStage not bl1/bl2, cannot support chipid\n");
    }
    const int id_version = chip_id_version(identify[0], identify[1]);
    print_info_tag();
    zrv_printf("idVer is 0x%x\n", static_cast<unsigned>(id_version));

    const ChipIdSource source = chip_id_source(id_version);
    uint8_t chip_id[kChipIdSize] = {};
    switch (source.from) {
        case ChipIdFrom::Unsupported:
            return fail_at(915, "idVer(0x%x) cannot support chipid\n", static_cast<unsigned>(id_version));
        case ChipIdFrom::InfoPage: {
            print_info_tag();
            zrv_printf("get chpid by chip info page\n");
            char page[kChipInfoBufferSize] = {};
            const int got = Zrv_Libusb_get_chipinfo(record->hDevice, page, kChipInfoPageSize,
                                                    kChipIdPageIndex, kChipInfoTimeoutMs);
            if (got != kChipInfoPageSize) {
                return fail_at(907, "Fail in get chipinfo, want %d, actual %d\n", kChipInfoPageSize, got);
            }
            // Copies bytes 20 to 31, well inside the 64-byte page.
            std::memcpy(chip_id, page + kChipIdPageOffset, kChipIdSize);
            break;
        }
        case ChipIdFrom::Memory: {
            // The 1 after the length makes this a read; write_register passes 0 there. Success is
            // 0 here, unlike the page request, whose result is compared with a byte count.
            const int read = Zrv_Libusb_Ctrl_RdWr(record->hDevice, source.address,
                                                  reinterpret_cast<char*>(chip_id), kChipIdSize, 1,
                                                  kDirectRequestTimeoutMs);
            if (read != 0) {
                return fail_at(923, "Fail in read chip id via ReadMem\n");
            }
            break;
        }
    }
    std::printf("ChipID is:0x");
    // Two digits per byte keep leading zeros, so the id has 24 digits, lowest address first.
    for (uint8_t byte : chip_id) {
        std::printf("%02x", byte);
    }
    std::printf("\n");
    return 0;
}
