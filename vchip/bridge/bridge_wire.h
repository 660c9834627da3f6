// Messages between the usbfs bridge (in the program under test) and the
// daemon, over the daemon's Unix socket. Both ends are built from this one
// header on the same machine, so the records travel as they lie in memory.
// Every request gets exactly one response, except Open and Close: nothing
// waits on them (the bridge sends a Sync before its process ends, so the
// transcript is complete once the program has ended).
#pragma once

#include <cstdint>

namespace vchip::wire {

inline constexpr uint32_t kRequestMagic = 0x52504356;   // "VCPR"
inline constexpr uint32_t kResponseMagic = 0x53504356;  // "VCPS"
// Larger than any URB libusb-0.1 submits (16 KiB) or status text we send.
inline constexpr uint32_t kMaxPayload = 16u << 20;

enum class MessageType : uint32_t {
    Open = 1,    // first use of a device file by a handle (usb_open); not answered
    Close,       // the handle closed its device file; not answered
    Claim,       // USBDEVFS_CLAIMINTERFACE, number = interface
    Release,     // USBDEVFS_RELEASEINTERFACE
    Control,     // USBDEVFS_CONTROL, payload = OUT data stage
    Bulk,        // USBDEVFS_SUBMITURB (bulk), number = endpoint, payload = OUT data
    Reset,       // USBDEVFS_RESET
    Status,      // JSON state of the daemon (response payload)
    Stop,        // daemon shuts down after answering
    Sync,        // answered after everything that arrived before it was handled
    AddFault,    // payload = JSON {"chip": n, "fault": {...}}
    Reload,      // payload = JSON array of profiles: the chips start afresh
    // A whole usb_bulk_read/usb_bulk_write as the URBs libusb will submit for
    // it: number = endpoint, length = URB size, transfer_length = all bytes,
    // payload = OUT data. The daemon handles the URBs one by one, exactly as
    // separate Bulk requests, and stops after the first that does not move
    // its whole length (libusb stops there too). Answer: result = URBs
    // handled, payload = one UrbResult each, then the IN data of all of them.
    BulkBatch,
    Plug,        // payload = JSON {"chip": n}: the chip arrives on the bus afresh
    Unplug,      // payload = JSON {"chip": n}: the chip leaves the bus
};

struct UrbResult {
    int32_t result = 0;  // as Response::result of a Bulk request
    uint32_t flags = 0;
    uint64_t link_ns = 0;  // as Response::link_ns
};

struct Request {
    uint32_t magic = kRequestMagic;
    MessageType type = MessageType::Sync;
    int32_t bus = 0;
    int32_t devnum = 0;
    int32_t handle = 0;          // the device file descriptor in the client
    uint32_t number = 0;         // interface or endpoint
    uint8_t request_type = 0;    // control setup
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;         // wLength
    int32_t timeout = 0;         // ms as the client gave it; -1 when unknown
    uint32_t transfer_length = 0;  // bulk URB buffer length
    uint32_t payload_length = 0;   // bytes that follow this record
};

inline constexpr uint32_t kFlagStalled = 1;  // the device never answers: wait out the time-out

struct Response {
    uint32_t magic = kResponseMagic;
    int32_t result = 0;          // byte count (>= 0) or -errno
    uint32_t flags = 0;
    uint32_t payload_length = 0;  // IN data or text that follows
    // Bulk: how long the bytes moved take on the chip's paced link (its
    // bulk_rate); the client's URB completes that much later. 0: unpaced.
    uint64_t link_ns = 0;
};

static_assert(sizeof(Request) == 44, "request record layout");
static_assert(sizeof(Response) == 24, "response record layout");

}  // namespace vchip::wire
