// The top level of `update`: help, scan, the device word, device selection and
// the hand-over to the sub-command's row of the routing table.
#include "update_dispatch.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "ZrvUsbPort.h"
#include "ZrvUsbScanX3.h"
#include "console.h"
#include "device_argument.h"
#include "info_words.h"
#include "update_cli.h"
#include "update_routes.h"

namespace zrv::cli {

namespace {

constexpr int kBootModeType = 0;
// `update scan msdev` hands discovery a 5-byte name buffer (never written).
constexpr int kMassStorageNameSize = 5;

void scan_command(int argc, char** argv) {
    if (argc == 2 || (argc == 3 && std::strcmp(argv[2], "rozodo") == 0)) {
        update_scan(nullptr, 1, kNoDeviceNumber, nullptr);
    } else if (argc == 3 && std::strcmp(argv[2], "msdev") == 0) {
        char ms_name[kMassStorageNameSize] = {};
        if (update_scan(nullptr, 1, kNoDeviceNumber, ms_name) != 0) {
            std::printf("can not find device\n");
        }
    }
    // Any other words after "scan": nothing to do.
}

// A malformed UPDATE_USB_PORT must not quietly widen the run to every board
// (or to none): the line script that set it gets a failure it can see.
constexpr int kPortSettingSite = 1095;
// Enough of the bad text to recognise it.
constexpr std::size_t kShownPortText = 48;

bool port_setting_usable() {
    const zrv::usb::PortFilter filter = zrv::usb::read_port_filter();
    if (filter.setting != zrv::usb::PortSetting::Malformed) return true;
    std::string shown = filter.port.substr(0, kShownPortText);
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
    }
    if (filter.port.size() > kShownPortText) shown += "...";
    report_at(kPortSettingSite,
              "UPDATE_USB_PORT(%s) is not a USB port path like 1-2 or 1-2.3 (bus-port[.port]...)\n",
              shown.c_str());
    return false;
}

// Reads the device word and selects the device into record.hDevice. A
// failure here leaves the run's result unreported (-1036).
bool select_device(int argc, char** argv, ZrvUsbRomRW& record, DeviceArgument& arg) {
    arg = parse_device_argument(argc, argv);
    switch (arg.kind) {
        case DeviceArgumentKind::Malformed:
            report_at(1083, "devPara(%s) err\n", argv[2]);
            return false;
        case DeviceArgumentKind::TooLarge:
            report_at(1089, "dev_no(%d) too large\n", arg.number);
            return false;
        case DeviceArgumentKind::Path:
            print_info_tag();
            zrv_printf("devPath is [%s]\n", arg.path);
            record.hDevice =
                ZrvGetDeviceHandle(_ScanDevDesc[kBootModeType], const_cast<char*>(arg.path));
            break;
        case DeviceArgumentKind::Number:
            break;
    }
    if (record.hDevice == nullptr && update_scan(&record.hDevice, 0, arg.number, nullptr) != 0) {
        report_at(1111, "can not find device\n");
        return false;
    }
    if (record.hDevice == nullptr) {
        report_at(1115, "can not open dev[%d] device, maybe it not exist!\n", arg.number);
        return false;
    }
    return true;
}

int dispatch(int argc, char** argv) {
    if (answer_info_words(argc, argv)) {
        return 0;
    }
    if (argc <= 1 || std::strcmp(argv[1], "help") == 0) {
        update_help();
        return 0;
    }
    if (!port_setting_usable()) {
        return site_result(kPortSettingSite);
    }
    if (std::strcmp(argv[1], "scan") == 0) {
        scan_command(argc, argv);
        return 0;
    }

    // The one request record of the run, with the count every request may use.
    uint32_t actual_length = 0;
    ZrvUsbRomRW record{};
    record.pActualLen = &actual_length;

    DeviceArgument arg;
    if (!select_device(argc, argv, record, arg)) {
        return kExitCodeUnreported;
    }
    Invocation inv;
    inv.record = &record;
    inv.name = argv[1];
    inv.list = argv + arg.first_word;
    inv.count = arg.count;
    inv.argc = argc;
    inv.argv = argv;
    const int exit_code = route_command(inv);
    record.hDevice = nullptr;  // a reference only: nothing to close
    return exit_code;
}

}  // namespace

int run_update(int argc, char** argv) {
    zrv_init();
    const int exit_code = dispatch(argc, argv);
    zrv_uninit();
    return exit_code;
}

}  // namespace zrv::cli
