// Field store and single bulk transfers shared by the bulk requests.
#include "UsbRomDrv.h"
#include "ZrvWire.h"

// Turns one bulk transfer's separate status and byte count into a single int, so callers must
// still compare a non-negative result with the length they asked for: a short transfer is not -1.
extern "C" void itoa1(int32_t value, uint8_t* out) {
    zrv_wire::store_le32(out, static_cast<uint32_t>(value));
}

extern "C" int write_bulk_usb(ZrvUsbDrv* link, const void* data, uint32_t length) {
    uint32_t moved = 0;
    if (usbWriteFile(link, data, length, &moved, nullptr) != 1) return -1;
    return static_cast<int>(moved);
}

extern "C" int read_bulk_usb(ZrvUsbDrv* link, void* data, uint32_t length) {
    uint32_t moved = 0;
    if (usbReadFile(link, data, length, &moved, nullptr) != 1) return -1;
    return static_cast<int>(moved);
}
