// `update scan` and device selection by number: discovery into a table of
// name slots, then an optional pick and an optional list.
#include <array>
#include <cstddef>
#include <cstdio>

#include "ZrvUsbScanX3.h"
#include "console.h"
#include "device_argument.h"
#include "update_cli.h"

namespace {

using zrv::cli::kNoDeviceNumber;
using zrv::cli::fail_at;
using zrv::cli::print_info_tag;

// Index of the boot-mode and the mass-storage type in _ScanDevDesc.
constexpr int kBootModeType = 0;
constexpr int kMassStorageType = 1;

constexpr int kNoDevice = -182;

// Label of the list header.
constexpr char kListLabel[] = "ROzodo ";

}  // namespace

extern "C" int update_scan(void** device_out, int list, int device_number, char* ms_name) {
    const char* type_name = _ScanDevDesc[ms_name == nullptr ? kBootModeType : kMassStorageType];

    // One zeroed block split into the slots discovery writes names into.
    constexpr std::size_t kSlots = ZRV_SCAN_MAX_NAMES;
    constexpr std::size_t kSlotSize = ZRV_SCAN_NAME_SIZE;
    std::array<char, kSlots * kSlotSize> table{};
    std::array<char*, kSlots> slots{};
    for (std::size_t i = 0; i < kSlots; ++i) {
        slots[i] = table.data() + i * kSlotSize;
    }

    const int found = ZrvScanUsbX3Devices(type_name, slots.data());
    if (found <= 0) {
        print_info_tag();
        zrv_printf("No [%s] device after scan\n", type_name);
        return kNoDevice;
    }
    // Only the first slots hold names; devices beyond them were counted only.
    const int listed = found < ZRV_SCAN_MAX_NAMES ? found : ZRV_SCAN_MAX_NAMES;

    if (device_number != kNoDeviceNumber) {
        if (device_number < 0 || device_number + 1 > found) {
            return fail_at(190, "dev_no(%d) too only, only [%d] (%s)devices Connected\n", device_number,
                       found, type_name);
        }
        if (device_number >= listed) {
            return fail_at(196, 
                "dev_no(%d) cannot be selected, [%d] (%s)devices Connected but only "
                "the first [%d] can be listed and selected\n",
                device_number, found, type_name, listed);
        }
        if (device_out == nullptr) {
            return fail_at(202, "handle for (%s) NULL is invalid\n", type_name);
        }
        *device_out = ZrvGetDeviceHandle(type_name, slots[device_number]);
    }

    if (list != 0) {
        std::printf("\t-------%sdevices list -------\n", kListLabel);
        for (int i = 0; i < listed; ++i) {
            std::printf("Quellbox[%02d].%s\n", i, slots[i]);
        }
        if (found > listed) {
            print_info_tag();
            zrv_printf(
                "[%d] (%s)devices Connected, devices from Quellbox[%02d] on cannot be "
                "listed or selected\n",
                found, type_name, listed);
        }
    }
    return 0;
}
