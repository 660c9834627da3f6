// Holds interface 0 of the first boot-mode device until its standard input
// closes, so a test can see `update` meet a device that another program has
// claimed. Prints "held" once the claim is in place (or "failed").
#include <usb.h>

#include <cstdio>

int main() {
    usb_init();
    usb_find_busses();
    usb_find_devices();
    for (struct usb_bus* bus = usb_get_busses(); bus != nullptr; bus = bus->next) {
        for (struct usb_device* device = bus->devices; device != nullptr; device = device->next) {
            if (device->descriptor.idVendor != 0x5A3C || device->descriptor.idProduct != 0xC003)
                continue;
            usb_dev_handle* handle = usb_open(device);
            if (handle == nullptr || usb_claim_interface(handle, 0) != 0) {
                std::printf("failed\n");
                return 1;
            }
            std::printf("held\n");
            std::fflush(stdout);
            while (std::getchar() != EOF) {
            }
            usb_release_interface(handle, 0);
            usb_close(handle);
            return 0;
        }
    }
    std::printf("failed\n");
    return 1;
}
