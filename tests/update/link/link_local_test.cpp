// Link behaviour that needs no device: misuse of the record, the invalid
// marker, refused inputs and the mass-storage refusal of discovery.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "ZrvLibusb.h"
#include "ZrvUsbScanX3.h"
#include "Zrvdbglog.h"

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Exercises the link library without a device, through records that are null, empty or marked
// invalid, and then discovery and the console helpers. Standard output is captured around calls
// whose messages matter and compared with the expected text. Where a call must leave its output
// alone, the variable is filled beforehand with a value that would reveal a write.
TEST(LinkMisuse, NullRecordPrintsZeros) {
    CaptureStdout();
    EXPECT_EQ(OpenUsbDevice(nullptr), 0);
    EXPECT_EQ(CloseUsbDevice(nullptr), 0);
    EXPECT_EQ(GetCapturedStdout(),
              "[LUSB]OpenUsbDevice L579 bug 0 0 0\n[LUSB]CloseUsbDevice L611 bug 0 0 0\n");
}

TEST(LinkMisuse, RecordWithoutDeviceIsNotOpened) {
    // Value initialisation clears the fields, so the record itself is valid and only its device is
    // absent.
    ZrvUsbDrv drv{};
    CaptureStdout();
    EXPECT_EQ(OpenUsbDevice(&drv), 0);
    const std::string out = GetCapturedStdout();
    char expected[128];
    // The record's address is cut to 32 bits before formatting, which is also the form expected in
    // the message, so the upper half of a 64-bit pointer never appears.
    snprintf(expected, sizeof expected, "[LUSB]OpenUsbDevice L579 bug %#x 0 0\n",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(&drv)));
    EXPECT_EQ(out, expected);
    EXPECT_EQ(drv.hUsb, nullptr);
}

TEST(LinkInvalidMarker, EveryEntryRefuses) {
    ZrvUsbDrv drv{};
    drv.hDevice = INVALID_HANDLE_VALUE;
    std::array<uint8_t, 68> in{};
    std::array<uint8_t, 64> out{};
    // A nonzero start value makes any store visible, even a store of 0.
    uint32_t count = 7;
    CaptureStdout();
    EXPECT_EQ(usbDeviceIoControl(&drv, IOCTL_READ_MEM, in.data(), 4, out.data(), 64, &count,
                                 nullptr),
              0);
    EXPECT_EQ(usbDeviceIoControlEx(&drv, IOCTL_BULK_CMD, in.data(), 68, nullptr, 0, &count,
                                   nullptr, 0),
              0);
    EXPECT_EQ(usbReadFile(&drv, out.data(), 64, &count, nullptr), 0);
    EXPECT_EQ(usbWriteFile(&drv, out.data(), 64, &count, nullptr), 0);
    EXPECT_EQ(ResetDev(&drv), 0);
    // Five calls are refused, but only two marker lines may be printed in total.
    EXPECT_EQ(GetCapturedStdout(),
              "[LUSB]hDevice == INVALID_HANDLE_VALUE\n[LUSB]hDevice == INVALID_HANDLE_VALUE\n");
    EXPECT_EQ(count, 7u);  // nothing was moved, nothing was stored
}

TEST(LinkClosed, CodesOnAClosedRecordSendNothing) {
    // A record that was never opened has no handle: refused instead of
    // handing libusb a null handle.
    ZrvUsbDrv drv{};
    std::array<uint8_t, 68> in{};
    std::array<uint8_t, 64> out{};
    uint32_t count = 7;
    EXPECT_EQ(usbDeviceIoControl(&drv, IOCTL_READ_MEM, in.data(), 4, out.data(), 64, &count,
                                 nullptr),
              0);
    EXPECT_EQ(usbDeviceIoControl(&drv, IOCTL_RUN_IN_ADDR, in.data(), 4, nullptr, 0, &count,
                                 nullptr),
              0);
    EXPECT_EQ(in[0], 0);  // the run flag is only set when the request goes out
    CaptureStdout();
    EXPECT_EQ(usbReadFile(&drv, out.data(), 64, &count, nullptr), 0);
    // The read stores 0 here, unlike on a record with the invalid marker, where the count keeps
    // its old value.
    EXPECT_EQ(count, 0u);
    // The closed record yields -19, ENODEV on Linux, and the read message below shows the same
    // number.
    EXPECT_EQ(ResetDev(&drv), -19);
    const std::string printed = GetCapturedStdout();
    EXPECT_EQ(printed.rfind("[LUSB]usbReadFile len=64,ret=-19 error_msg=", 0), 0u) << printed;
}

// Listing and lookup report the same scan error and then each add a line of their own. They fail
// differently: the listing returns -1, the lookup a null pointer.
TEST(Discovery, MassStorageTypeIsRefused) {
    std::array<char, ZRV_SCAN_NAME_SIZE> slot{};
    char* names[1] = {slot.data()};
    CaptureStdout();
    EXPECT_EQ(ZrvScanUsbX3Devices(_ScanDevDesc[1], names), -1);
    EXPECT_EQ(ZrvGetDeviceHandle(_ScanDevDesc[1], slot.data()), nullptr);
    EXPECT_EQ(GetCapturedStdout(),
              "[Scan][ERR]L159:Only supports scanning for [Quellbox Device]\n"
              "ZrvScanUsbX3Devices:scan usb devices failed\n"
              "[Scan][ERR]L159:Only supports scanning for [Quellbox Device]\n"
              "get usb devices handle failed\n");
    EXPECT_EQ(slot[0], '\0');
}

TEST(Discovery, MassStorageNumberIsNotImplemented) {
    std::array<char, 8> out{};
    // The fill shows that the call leaves the output untouched although it returns 0, so a result
    // of 0 does not mean that a number was stored.
    out.fill('x');
    char name[] = "Bus 001 Device 001: ID 5a3c:c003";
    CaptureStdout();
    EXPECT_EQ(ZrvGetMsNumber(name, 1, out.data()), 0);
    EXPECT_EQ(GetCapturedStdout(), "ZrvGetMsNumber L292 not implemented");
    EXPECT_EQ(out[0], 'x');
}

TEST(Console, PrintfAndHooks) {
    EXPECT_EQ(zrv_init(), 0);
    CaptureStdout();
    // The return value counts the characters printed: "a 5%" is 4, with %% giving a single percent
    // sign.
    EXPECT_EQ(zrv_printf("%s %d%%", "a", 5), 4);
    EXPECT_EQ(GetCapturedStdout(), "a 5%");
    EXPECT_EQ(zrv_uninit(), 0);
}

}  // namespace
