/*
 * Turns a profile into the fixed-layout bytes of one USB device: a device descriptor, then a
 * single configuration holding one vendor-specific interface and two bulk endpoints. Only the
 * vendor, product and device release numbers come from the profile. BuildDescriptorFile fills
 * zeroed bytes by offset and then calls AppendEndpoint once per endpoint, so the order of these
 * steps is the order of the descriptors in the result.
 */
#include "daemon/descriptors.h"

#include "model/chip.h"
#include "model/wire_bytes.h"

namespace vchip {

namespace {

constexpr uint8_t kDeviceDescriptorLength = 18;
constexpr uint8_t kConfigDescriptorLength = 9;
constexpr uint8_t kInterfaceDescriptorLength = 9;
constexpr uint8_t kEndpointDescriptorLength = 7;
constexpr uint8_t kTypeDevice = 1;
constexpr uint8_t kTypeConfig = 2;
constexpr uint8_t kTypeInterface = 4;
constexpr uint8_t kTypeEndpoint = 5;
constexpr uint8_t kTransferBulk = 2;
constexpr uint16_t kUsb20 = 0x0200;
constexpr uint8_t kControlPacketSize = 64;
constexpr uint8_t kVendorSpecificClass = 0xFF;
constexpr uint8_t kSelfPowered = 0xC0;
constexpr uint8_t kMaxPower100mA = 50;  // in 2 mA units

void AppendEndpoint(std::vector<uint8_t>& bytes, uint8_t address) {
    // The start is kept as an index, since the resize may move the vector's storage.
    const size_t at = bytes.size();
    bytes.resize(at + kEndpointDescriptorLength);
    bytes[at] = kEndpointDescriptorLength;
    bytes[at + 1] = kTypeEndpoint;
    bytes[at + 2] = address;
    bytes[at + 3] = kTransferBulk;
    StoreLe16(&bytes[at + 4], static_cast<uint16_t>(kBulkPacketSize));
    bytes[at + 6] = 0;
}

}  // namespace

std::vector<uint8_t> BuildDescriptorFile(const Profile& profile) {
    // 9 + 9 + 2 * 7 = 32 bytes: the device descriptor is not counted, so the whole result is 18 +
    // 32 = 50 bytes. Another endpoint has to enter both this sum and the endpoint count in the
    // interface descriptor.
    const uint16_t total = kConfigDescriptorLength + kInterfaceDescriptorLength + 2 * kEndpointDescriptorLength;
    std::vector<uint8_t> bytes;
    bytes.reserve(kDeviceDescriptorLength + total);  // one allocation (and no false bounds warning at -O3)
    bytes.resize(kDeviceDescriptorLength, 0);
    bytes[0] = kDeviceDescriptorLength;
    bytes[1] = kTypeDevice;
    StoreLe16(&bytes[2], kUsb20);
    bytes[7] = kControlPacketSize;
    StoreLe16(&bytes[8], profile.vendor);
    StoreLe16(&bytes[10], profile.product);
    StoreLe16(&bytes[12], profile.bcd_device);
    bytes[17] = 1;  // one configuration

    const size_t config = bytes.size();
    // The zero fill leaves the string indexes at 0, which in USB means that there is no string.
    bytes.resize(config + kConfigDescriptorLength + kInterfaceDescriptorLength, 0);
    bytes[config] = kConfigDescriptorLength;
    bytes[config + 1] = kTypeConfig;
    StoreLe16(&bytes[config + 2], total);
    bytes[config + 4] = 1;  // interfaces
    bytes[config + 5] = 1;  // bConfigurationValue
    bytes[config + 7] = kSelfPowered;
    bytes[config + 8] = kMaxPower100mA;
    const size_t interface = config + kConfigDescriptorLength;
    bytes[interface] = kInterfaceDescriptorLength;
    bytes[interface + 1] = kTypeInterface;
    bytes[interface + 2] = 0;  // interface 0
    bytes[interface + 3] = 0;  // alternate setting 0
    bytes[interface + 4] = 2;  // endpoints
    bytes[interface + 5] = kVendorSpecificClass;
    AppendEndpoint(bytes, kBulkInEndpoint);
    AppendEndpoint(bytes, kBulkOutEndpoint);
    return bytes;
}

}  // namespace vchip
