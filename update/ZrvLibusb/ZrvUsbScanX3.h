// Discovery of boot-mode devices (vendor 0x5A3C, product 0xC003) on the USB
// buses through libusb-0.1. Hands back libusb device entries; never opens one.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// Device-type names: index 0 the boot-mode device (the only type scanned),
// index 1 the mass-storage type (refused by the scan).
extern const char* const _ScanDevDesc[2];

// Name slots the front end offers; the scan never writes more than this many
// names, and still counts every device it finds.
#define ZRV_SCAN_MAX_NAMES 16
// Size of one name slot; a name holds at most 127 characters.
#define ZRV_SCAN_NAME_SIZE 128

// Argument record of the bus walk.
typedef struct ZrvscanX {
    const char* typeName;
    void** deviceOut;   // where lookup stores the found reference, or null
    const char* wanted; // name to look up, or null to list
    char** names;       // name slots for listing, or null
    int* count;         // where the number of devices is stored
} ZrvscanX;

// The bus walk: lists (wanted null) or looks up (wanted set). False when the
// type name is not the boot-mode type.
bool scanDevices(ZrvscanX record, const char* wanted);

// Lists the devices of the type into `names` (at most ZRV_SCAN_MAX_NAMES slots
// are written). Returns the number of devices found, which may exceed the
// slots, or -1 when the type is refused.
int ZrvScanUsbX3Devices(const char* typeName, char** names);

// Looks up the device called `name`; its reference, or null.
void* ZrvGetDeviceHandle(const char* typeName, char* name);

// Mass-storage number query: not implemented, prints so, returns 0.
int ZrvGetMsNumber(char* name, int n, char* out);

#ifdef __cplusplus
}
#endif
