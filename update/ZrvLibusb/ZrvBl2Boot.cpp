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
constexpr int kBl2ReportedError = -1109;  // the parser printed site 1108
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
            print_error_site(1194);
            zrv_printf("fail in parse cmd, ret=%d\n", parsed);
            return -1195;
        }
        switch (cmd) {
            case BL2_CMD_END:
                return 0;
            case BL2_CMD_ERROR:
                // BL2 gave up: the boot did not happen, whatever the caller hoped.
                return kBl2ReportedError;
            case BL2_CMD_UNSUPPORTED:
                print_error_site(1214);
                zrv_printf("cmd %X unsupported yet\n", static_cast<unsigned>(cmd));
                break;
            default: {
                const ZrvBl2Cmd_Download& request = record.download;
                seek_to_request(image.get(), request.offset);
                if (_Zrv_Libusb_bl2_secure_download(handle, image.get(), buffer.data(), &request) < 0) {
                    print_error_site(1209);
                    zrv_printf("fail in download, sequence %d\n", static_cast<int>(request.seq));
                    return -1210;
                }
                break;
            }
        }
    }
}

}  // namespace

extern "C" int Zrv_Libusb_bl2_boot(void* device, int /*timeout*/, int argc, const char** argv) {
    ZrvUsbDrv link{};
    link.hDevice = static_cast<struct usb_device*>(device);
    if (OpenUsbDevice(&link) != 1) {
        zrv_printf("[LUSB]Fail in open dev\n");
        return kOpenFailed;
    }
    const int result = serve_until_end(link.hUsb, argc, argv);
    CloseUsbDevice(&link);
    return result;
}
