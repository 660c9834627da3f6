// The steps of BL2's download conversation as the boot takes them: the
// status word, fetching and classifying a request block, serving a data request.
#include <string.h>

#include "ZrvBl2.h"
#include "ZrvBl2Exchange.h"
#include "Zrvdbglog.h"

using namespace zrv_bl2;

namespace {

// Time-outs of the boot's control requests and of its request block read (ms).
constexpr int kTimeoutNextMs = 3000;
constexpr int kTimeoutAnnounceMs = 5000;
constexpr int kTimeoutRequestBlockMs = 3000;

// The values fill ServeSites by position, so their order must follow its fields: a failed send of
// a data block, site 1038, returns -1039.
constexpr ServeSites kBootSites = {1026, 1032, 1038, 1046, 1057, 1068};

// The one status word of the module, in both directions.
char g_status_word[kStatusWordBytes];

}  // namespace

// The text handed out through reply lives in the module's one buffer, so it lasts only until the
// next call in either direction. Clearing the buffer first leaves zeros behind the four letters
// sent.
extern "C" int _Zrv_Libusb_bl2_csw(usb_dev_handle* handle, bool send, bool okay, char** reply) {
    memset(g_status_word, 0, sizeof g_status_word);
    int result;
    if (send) {
        memcpy(g_status_word, okay ? "OKAY" : "FAIL", 4);
        result =
            usb_bulk_write(handle, kEndpointOut, g_status_word, kStatusWordBytes, kTimeoutBulkMs);
    } else {
        result =
            usb_bulk_read(handle, kEndpointIn, g_status_word, kStatusWordBytes, kTimeoutBulkMs);
    }
    // A short transfer fails like a libusb error: 12 of the 16 bytes gives -837.
    if (result != kStatusWordBytes) {
        return fail_at(836, "Fail in [%s] csw, ret=%d\n", send ? "Send" : "Get", result);
    }
    if (send) return 0;
    // The pointer is set before the verdict is examined, so the caller can read the text of a
    // refusal as well.
    if (reply != nullptr) *reply = g_status_word;
    if (memcmp(g_status_word, "OKAY", 4) == 0) return 0;
    return fail_at(842, "Get CSW, result[%.16s]\n", g_status_word);
}

extern "C" int _Zrv_Libusb_bl2_cmd_parser(usb_dev_handle* handle, int* cmd, ZrvBl2Cmd_u* record) {
    int result = request_next(handle, kTimeoutNextMs);
    if (result < 0) {
        return fail_at(1091, "Fail in start cmd, ret=%d\n", result);
    }
    uint8_t bytes[kRequestBlockBytes];
    result = read_request_block(handle, bytes, kTimeoutRequestBlockMs);
    if (result != kRequestBlockBytes) {
        zrv_printf("[LUSB]get cbw failed, want %d, ret %d\n", kRequestBlockBytes, result);
        return -1101;
    }
    const ParsedRequest parsed = parse_request_block(bytes);
    const RequestBlock& block = parsed.block;
    *cmd = parsed.cmd;
    if (*cmd == BL2_CMD_END) {
        zrv_printf("[LUSB]BL2 END, waiting TPL plug-in...\n");
    } else if (*cmd == BL2_CMD_ERROR) {
        // The type byte is printed as a signed number: 0xFF shows as -1. Control then goes on,
        // because BL2 still gets its answer below.
        report_at(1108, "bl2 report err, code=%d\n",
                  static_cast<int>(static_cast<int8_t>(block.requestType)));
    } else if (*cmd == BL2_CMD_DOWNLOAD) {
        // Only a download fills the record; for the other kinds it keeps what the caller had in
        // it.
        record->download = parsed.download;
        print_request_block(block, block.requestType);
    }
    // Other kinds are answered with FAIL, yet the function still returns 0 once that answer is
    // sent. The caller must therefore look at *cmd, not just at the result.
    const bool okay = *cmd == BL2_CMD_DOWNLOAD || *cmd == BL2_CMD_END;
    result = _Zrv_Libusb_bl2_csw(handle, true, okay, nullptr);
    if (result != 0) {
        return fail_at(1139, "FAil in send csw, ret %d\n", result);
    }
    return 0;
}

extern "C" int _Zrv_Libusb_bl2_secure_download(usb_dev_handle* handle, FILE* file, char* buffer,
                                               const ZrvBl2Cmd_Download* request) {
    // The file must already stand at the request's offset, since the parser does not seek, and the
    // buffer needs room for a 64 KiB block.
    return serve_request(handle, file, buffer, *request, kTimeoutAnnounceMs, kBootSites);
}
