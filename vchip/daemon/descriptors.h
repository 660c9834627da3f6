// The descriptor bytes of a device file, as libusb-0.1 reads them from usbfs:
// the 18-byte device descriptor, then each configuration descriptor with its
// interfaces and endpoints (wTotalLength bytes).
#pragma once

#include <cstdint>
#include <vector>

#include "model/profile.h"

namespace vchip {

inline constexpr uint8_t kBulkInEndpoint = 0x81;
inline constexpr uint8_t kBulkOutEndpoint = 0x02;

std::vector<uint8_t> BuildDescriptorFile(const Profile& profile);

}  // namespace vchip
