// Discovery: walks libusb-0.1's bus list for boot-mode devices, names them,
// lists the names and looks a device up by name.
#include "ZrvUsbScanX3.h"

#include <stdio.h>
#include <string.h>
#include <usb.h>

#include "ZrvUsbPort.h"
#include "Zrvdbglog.h"

extern "C" const char* const _ScanDevDesc[2] = {"Quellbox Device", "USB Mass Storage Device"};

namespace {

constexpr uint16_t kBootVendorId = 0x5A3C;
constexpr uint16_t kBootProductId = 0xC003;
// Source line numbers printed with the scan's messages.
constexpr int kRefusalLine = 159;
constexpr int kMsNumberLine = 292;

int bus_number(const struct usb_device* device) {
    return device->bus ? static_cast<int>(device->bus->location) : 0;
}

// "Bus %03d Device %03d: ID %04x:%04x" into a ZRV_SCAN_NAME_SIZE buffer.
void format_name(const struct usb_device* device, char* name) {
    snprintf(name, ZRV_SCAN_NAME_SIZE, "Bus %03d Device %03d: ID %04x:%04x", bus_number(device),
             static_cast<int>(device->devnum),
             static_cast<unsigned>(device->descriptor.idVendor),
             static_cast<unsigned>(device->descriptor.idProduct));
}

bool is_boot_device(const struct usb_device* device) {
    return device->descriptor.idVendor == kBootVendorId &&
           device->descriptor.idProduct == kBootProductId;
}

}  // namespace

extern "C" bool scanDevices(ZrvscanX record, const char* wanted) {
    if (!record.typeName || strcmp(record.typeName, _ScanDevDesc[0]) != 0) {
        zrv_printf("[Scan][ERR]L%03d:", kRefusalLine);
        zrv_printf("Only supports scanning for [%s]\n", _ScanDevDesc[0]);
        return false;
    }
    usb_init();
    usb_find_busses();
    usb_find_devices();
    // Read after libusb's refresh, so a board that re-enumerated meanwhile is
    // found under its new number.
    const zrv::usb::PortFilter port = zrv::usb::read_port_filter();

    int count = 0;
    for (struct usb_bus* bus = usb_get_busses(); bus; bus = bus->next) {
        for (struct usb_device* device = bus->devices; device; device = device->next) {
            if (!is_boot_device(device)) continue;
            if (!zrv::usb::port_accepts(port, bus_number(device), device->devnum)) continue;
            char name[ZRV_SCAN_NAME_SIZE];
            format_name(device, name);
            if (wanted) {
                if (strcmp(name, wanted) == 0) {
                    if (record.deviceOut) *record.deviceOut = device;
                    return true;
                }
            } else if (record.names && count < ZRV_SCAN_MAX_NAMES) {
                // The caller offers ZRV_SCAN_MAX_NAMES slots; devices beyond
                // them are counted but not named.
                memcpy(record.names[count], name, strlen(name) + 1);
            }
            ++count;
        }
    }
    if (record.count) *record.count = count;
    return true;
}

extern "C" int ZrvScanUsbX3Devices(const char* typeName, char** names) {
    int count = 0;
    const ZrvscanX record{typeName, nullptr, nullptr, names, &count};
    if (!scanDevices(record, nullptr)) {
        zrv_printf("ZrvScanUsbX3Devices:scan usb devices failed\n");
        return -1;
    }
    return count;
}

extern "C" void* ZrvGetDeviceHandle(const char* typeName, char* name) {
    void* device = nullptr;
    int count = 0;
    const ZrvscanX record{typeName, &device, name, nullptr, &count};
    if (!scanDevices(record, name)) {
        zrv_printf("get usb devices handle failed\n");
        return nullptr;
    }
    return device;
}

extern "C" int ZrvGetMsNumber(char* /*name*/, int /*n*/, char* /*out*/) {
    zrv_printf("%s L%d not implemented", "ZrvGetMsNumber", kMsNumberLine);
    return 0;
}
