// Runs the BL2 test download on the first boot-mode device with the time-out
// given on the command line (the front end always passes 5000):
//   bl2_probe TIMEOUT_MS [FIP_PATH]
// Prints "ret=R" with the download's result.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ZrvBl2.h"
#include "ZrvUsbScanX3.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::vector<char> storage(ZRV_SCAN_MAX_NAMES * ZRV_SCAN_NAME_SIZE, 0);
    char* slots[ZRV_SCAN_MAX_NAMES];
    for (int i = 0; i < ZRV_SCAN_MAX_NAMES; ++i) slots[i] = &storage[i * ZRV_SCAN_NAME_SIZE];
    if (ZrvScanUsbX3Devices(_ScanDevDesc[0], slots) <= 0) return 3;
    void* device = ZrvGetDeviceHandle(_ScanDevDesc[0], slots[0]);
    if (device == nullptr) return 3;
    const int result = Zrv_Libusb_bl2_test(device, std::atoi(argv[1]), argc - 2,
                                           const_cast<const char**>(argv + 2));
    std::printf("ret=%d\n", result);
    return 0;
}
