// The BL2 boot: serves BL2's requests from the FIP image until BL2 reports
// its end (it then hands over to the TPL, which comes up as a new device).
#include <vector>

#include "ZrvBl2.h"
#include "ZrvBl2Exchange.h"
#include "ZrvLibusb.h"
#include "Zrvdbglog.h"

using namespace zrv_bl2;

namespace {

constexpr int kOpenFailed = -1173;
// BL2's error report: the parser printed it at this site.
constexpr int kBl2ReportedErrorSite = 1108;
constexpr size_t kBufferBytes = 131072;

int serve_until_end(usb_dev_handle* handle, int argc, const char** argv) {
    ImageFile image;
    const int opened = open_image(argc, argv, 1178, 1186, image);
    if (opened != 0) return opened;
    std::vector<char> buffer(kBufferBytes);
    for (;;) {
        int cmd = 0;
        ZrvBl2Cmd_u record{};
        const int parsed = _Zrv_Libusb_bl2_cmd_parser(handle, &cmd, &record);
        if (parsed < 0) {
            return fail_at(1194, "fail in parse cmd, ret=%d\n", parsed);
        }
        switch (cmd) {
            case BL2_CMD_END:
                return 0;
            case BL2_CMD_ERROR:
                // BL2 gave up: the boot did not happen, whatever the caller hoped.
                return site_result(kBl2ReportedErrorSite);
            case BL2_CMD_UNSUPPORTED:
                report_at(1214, "cmd %X unsupported yet\n", static_cast<unsigned>(cmd));
                break;
            default: {
                const ZrvBl2Cmd_Download& request = record.download;
                seek_to_request(image.get(), request.offset);
                if (_Zrv_Libusb_bl2_secure_download(handle, image.get(), buffer.data(), &request) <
                    0) {
                    return fail_at(1209, "fail in download, sequence %d\n",
                                   static_cast<int>(request.seq));
                }
                break;
            }
        }
    }
}

}  // namespace

extern "C" int Zrv_Libusb_bl2_boot(void* device, int /*timeout*/, int argc, const char** argv) {
    ZrvLinkScope link(device);
    if (!link.is_open()) {
        zrv_printf("[LUSB]Fail in open dev\n");
        return kOpenFailed;
    }
    return serve_until_end(link.handle(), argc, argv);
}
