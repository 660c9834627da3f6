// Test program for the device link: performs one scenario against the first
// boot-mode device (or lists / looks up devices) and prints what the link
// returned, so a test can compare it with the virtual chip's transcript.
//
//   link_probe list
//   link_probe lookup NAME
//   link_probe ioctl basic|ex CODE IN_HEX|null IN_LEN OUT_LEN|null [EXTRA]
//       IN_LEN bytes are allocated for the input (IN_HEX fills the start),
//       OUT_LEN for the output; both exactly, so an over-read shows up under
//       the address sanitizer. Prints "ret=R count=C in=HEX out=HEX".
//   link_probe reopen                open, open again, close, close again
//   link_probe double_open           a second record opens the claimed device
//   link_probe stale rdwr|password|chipinfo
//       resets the device (it re-enumerates), then sends the direct request
//       to the old reference, whose device file is gone
//   link_probe rdwr read|write ADDR LENGTH [HEX]
//   link_probe password HEX
//   link_probe chipinfo SIZE INDEX TIMEOUT
//   link_probe bulk_read LEN | bulk_write HEX
//   link_probe reset
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZrvLibusb.h"
#include "test_bytes.h"
#include "ZrvUsbScanX3.h"

namespace {

// Written into bytes_returned before a call, to show whether the link stored a count.
constexpr uint32_t kUntouchedCount = 0xAAAAAAAA;
constexpr int kDirectTimeoutMs = 5000;

std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

using test_bytes::Hex;

uint32_t Number(const char* text) { return static_cast<uint32_t>(strtoul(text, nullptr, 0)); }

struct NameTable {
    std::vector<char> storage = std::vector<char>(ZRV_SCAN_MAX_NAMES * ZRV_SCAN_NAME_SIZE, 0);
    char* slots[ZRV_SCAN_MAX_NAMES];
    NameTable() {
        for (int i = 0; i < ZRV_SCAN_MAX_NAMES; ++i) slots[i] = &storage[i * ZRV_SCAN_NAME_SIZE];
    }
};

// Lists the devices, then names every slot past the listed ones that the
// scan wrote into (each starts filled with a marker byte).
int List() {
    constexpr char kMarker = '#';
    NameTable table;
    std::fill(table.storage.begin(), table.storage.end(), kMarker);
    const int count = ZrvScanUsbX3Devices(_ScanDevDesc[0], table.slots);
    printf("count=%d\n", count);
    const int listed = count < 0 ? 0 : count < ZRV_SCAN_MAX_NAMES ? count : ZRV_SCAN_MAX_NAMES;
    for (int i = 0; i < listed; ++i) printf("[%s]\n", table.slots[i]);
    for (int i = listed; i < ZRV_SCAN_MAX_NAMES; ++i) {
        const char* slot = table.slots[i];
        if (std::count(slot, slot + ZRV_SCAN_NAME_SIZE, kMarker) != ZRV_SCAN_NAME_SIZE)
            printf("slot %d written\n", i);
    }
    return 0;
}

void* FirstDevice() {
    NameTable table;
    if (ZrvScanUsbX3Devices(_ScanDevDesc[0], table.slots) <= 0) return nullptr;
    return ZrvGetDeviceHandle(_ScanDevDesc[0], table.slots[0]);
}

int Ioctl(ZrvUsbDrv& drv, int argc, char** argv) {
    if (argc < 7) return 2;
    const bool ex = strcmp(argv[2], "ex") == 0;
    const uint32_t code = Number(argv[3]);
    const bool in_null = strcmp(argv[4], "null") == 0;
    const uint32_t in_len = Number(argv[5]);
    const bool out_null = strcmp(argv[6], "null") == 0;
    const uint32_t out_len = out_null ? 0 : Number(argv[6]);
    const uint32_t extra = argc > 7 ? Number(argv[7]) : 0;

    std::vector<uint8_t> input(in_len);
    if (!in_null) {
        const std::vector<uint8_t> given = FromHex(argv[4]);
        const size_t copied = given.size() < in_len ? given.size() : in_len;
        if (copied != 0) memcpy(input.data(), given.data(), copied);
    }
    // Exactly sized heap blocks (a zero-size request still gets a valid pointer).
    uint8_t* in_buf = in_null ? nullptr : static_cast<uint8_t*>(malloc(in_len ? in_len : 1));
    if (in_buf && in_len) memcpy(in_buf, input.data(), in_len);
    uint8_t* out_buf = out_null ? nullptr : static_cast<uint8_t*>(calloc(out_len ? out_len : 1, 1));
    uint32_t count = kUntouchedCount;

    const int ret = ex ? usbDeviceIoControlEx(&drv, code, in_buf, in_len, out_buf, out_len,
                                              &count, nullptr, extra)
                       : usbDeviceIoControl(&drv, code, in_buf, in_len, out_buf, out_len, &count,
                                            nullptr);
    printf("ret=%d count=%s in=%s out=%s\n", ret,
           count == kUntouchedCount ? "untouched" : std::to_string(count).c_str(),
           in_buf ? Hex(in_buf, in_len).c_str() : "null",
           out_buf ? Hex(out_buf, out_len).c_str() : "null");
    free(in_buf);
    free(out_buf);
    return 0;
}

int Bulk(ZrvUsbDrv& drv, bool read, const char* argument) {
    uint32_t count = kUntouchedCount;
    int ret;
    if (read) {
        const uint32_t len = Number(argument);
        std::vector<uint8_t> buffer(len ? len : 1);
        ret = usbReadFile(&drv, buffer.data(), len, &count, nullptr);
        printf("ret=%d count=%u data=%s\n", ret, count,
               Hex(buffer.data(), count <= len ? count : 0).c_str());
    } else {
        const std::vector<uint8_t> data = FromHex(argument);
        ret = usbWriteFile(&drv, data.data(), static_cast<uint32_t>(data.size()), &count, nullptr);
        printf("ret=%d count=%u\n", ret, count);
    }
    return 0;
}

// Scenarios that take a device reference and open their own link.
int Direct(void* device, int argc, char** argv) {
    const std::string scenario = argv[1];
    if (scenario == "rdwr" && argc >= 5) {
        const bool read = strcmp(argv[2], "read") == 0;
        const int length = static_cast<int>(strtol(argv[4], nullptr, 0));
        std::vector<uint8_t> data(length > 0 ? static_cast<size_t>(length) : 1, 0);
        if (!read && argc > 5) {
            const std::vector<uint8_t> given = FromHex(argv[5]);
            memcpy(data.data(), given.data(), given.size() < data.size() ? given.size() : data.size());
        }
        const int ret = Zrv_Libusb_Ctrl_RdWr(device, Number(argv[3]),
                                             reinterpret_cast<char*>(data.data()), length,
                                             read ? 1 : 0, kDirectTimeoutMs);
        printf("ret=%d data=%s\n", ret, read && length > 0 ? Hex(data.data(), data.size()).c_str() : "");
        return 0;
    }
    if (scenario == "password" && argc >= 3) {
        std::vector<uint8_t> data = FromHex(argv[2]);
        data.push_back(0);  // a valid pointer even for an empty password
        const int ret = Zrv_Libusb_Password(device, reinterpret_cast<char*>(data.data()),
                                            static_cast<int>(data.size() - 1), kDirectTimeoutMs);
        printf("ret=%d\n", ret);
        return 0;
    }
    if (scenario == "chipinfo" && argc >= 5) {
        const int size = static_cast<int>(strtol(argv[2], nullptr, 0));
        std::vector<uint8_t> buffer(size > 0 ? static_cast<size_t>(size) : 1, 0);
        const int ret = Zrv_Libusb_get_chipinfo(device, reinterpret_cast<char*>(buffer.data()),
                                                size, static_cast<int>(strtol(argv[3], nullptr, 0)),
                                                static_cast<int>(strtol(argv[4], nullptr, 0)));
        printf("ret=%d data=%s\n", ret,
               Hex(buffer.data(), ret > 0 ? static_cast<size_t>(ret) : 0).c_str());
        return 0;
    }
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);  // keep our lines and the link's in call order
    if (argc < 2) return 2;
    const std::string scenario = argv[1];
    if (scenario == "list") return List();
    if (scenario == "lookup") {
        if (argc < 3) return 2;
        void* device = ZrvGetDeviceHandle(_ScanDevDesc[0], argv[2]);
        printf("found=%s\n", device ? "yes" : "no");
        return 0;
    }

    void* device = FirstDevice();
    if (!device) {
        printf("no device\n");
        return 3;
    }
    if (scenario == "rdwr" || scenario == "password" || scenario == "chipinfo")
        return Direct(device, argc, argv);

    ZrvUsbDrv drv{};
    drv.hDevice = static_cast<struct usb_device*>(device);
    if (scenario == "reopen") {
        printf("open=%d\n", OpenUsbDevice(&drv));
        printf("open=%d\n", OpenUsbDevice(&drv));
        printf("open_after=%s\n", drv.hUsb ? "yes" : "no");
        printf("close=%d\n", CloseUsbDevice(&drv));
        printf("close=%d\n", CloseUsbDevice(&drv));
        return 0;
    }
    if (scenario == "double_open") {
        ZrvUsbDrv second{};
        second.hDevice = drv.hDevice;
        printf("open=%d\n", OpenUsbDevice(&drv));
        printf("open_second=%d\n", OpenUsbDevice(&second));
        printf("second_closed=%s\n", second.hUsb ? "no" : "yes");
        printf("close=%d\n", CloseUsbDevice(&drv));
        return 0;
    }
    if (scenario == "stale" && argc >= 3) {
        if (OpenUsbDevice(&drv) != 1) return 4;
        printf("reset=%d\n", ResetDev(&drv));
        CloseUsbDevice(&drv);
        char buffer[64] = {0};
        int ret = 0;
        if (strcmp(argv[2], "rdwr") == 0)
            ret = Zrv_Libusb_Ctrl_RdWr(device, 0x1000, buffer, 4, 1, kDirectTimeoutMs);
        else if (strcmp(argv[2], "password") == 0)
            ret = Zrv_Libusb_Password(device, buffer, 4, kDirectTimeoutMs);
        else
            ret = Zrv_Libusb_get_chipinfo(device, buffer, 64, 1, kDirectTimeoutMs);
        printf("ret=%d\n", ret);
        return 0;
    }
    if (OpenUsbDevice(&drv) != 1) {
        printf("open failed\n");
        return 4;
    }
    int status = 2;
    if (scenario == "ioctl") status = Ioctl(drv, argc, argv);
    else if (scenario == "bulk_read" && argc >= 3) status = Bulk(drv, true, argv[2]);
    else if (scenario == "bulk_write" && argc >= 3) status = Bulk(drv, false, argv[2]);
    else if (scenario == "reset") {
        printf("reset=%d\n", ResetDev(&drv));
        status = 0;
    }
    CloseUsbDevice(&drv);
    return status;
}
