// The BL2 test download: serves exactly one data request of BL2 and returns,
// with the caller's time-out on the control requests and the checksum always
// computed.
#include <vector>

#include "ZrvBl2.h"
#include "ZrvBl2Exchange.h"
#include "ZrvLibusb.h"
#include "Zrvdbglog.h"

using namespace zrv_bl2;

namespace {

constexpr int kOpenFailed = -877;
constexpr int kNotARequest = -926;
constexpr int kTimeoutRequestBlockMs = 30000;
constexpr size_t kBufferBytes = kDataBlockBytes;

constexpr ServeSites kTestSites = {947, 953, 959, 967, 980, 990};

int serve_one(usb_dev_handle* handle, int timeout_ms, int argc, const char** argv) {
    ImageFile image;
    const int opened = open_image(argc, argv, 890, 895, image);
    if (opened != 0) return opened;
    int result = request_next(handle, timeout_ms);
    if (result < 0) {
        zrv_printf("[LUSB]Fail in start cmd, ret=%d\n", result);
        return -907;
    }
    uint8_t bytes[kRequestBlockBytes];
    result = read_request_block(handle, bytes, kTimeoutRequestBlockMs);
    if (result != kRequestBlockBytes) {
        zrv_printf("[LUSB]get cbw failed, want %d, ret %d\n", kRequestBlockBytes, result);
        return -918;
    }
    const RequestBlock block = decode_request_block(bytes);
    print_request_block(block, static_cast<int8_t>(block.requestType));
    // The end or an error report: nothing to serve, and no answer is sent.
    if (block.requestType != 0) return kNotARequest;
    result = _Zrv_Libusb_bl2_csw(handle, true, true, nullptr);
    if (result != 0) {
        return fail_at(932, "FAil in send csw, ret %d\n", result);
    }
    seek_to_request(image.get(), block.offset);
    std::vector<char> buffer(kBufferBytes);
    // The flags are not looked at: every request is served, with its checksum.
    const ZrvBl2Cmd_Download request{block.offset, block.dataSize, block.seq, 1};
    return serve_request(handle, image.get(), buffer.data(), request, timeout_ms, kTestSites);
}

}  // namespace

extern "C" int Zrv_Libusb_bl2_test(void* device, int timeout, int argc, const char** argv) {
    ZrvLinkScope link(device);
    if (!link.is_open()) {
        zrv_printf("[LUSB]Fail in open dev\n");
        return kOpenFailed;
    }
    return serve_one(link.handle(), timeout, argc, argv);
}
