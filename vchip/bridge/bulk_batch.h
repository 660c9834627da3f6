// One round trip for a whole usb_bulk_read/usb_bulk_write. libusb-0.1 cuts a
// transfer into URBs of at most 16 KiB and submits each only after the last
// one completed; asked one by one, a 64 KiB block costs four round trips to
// the daemon. While such a call runs, its first URB fetches the answers of
// all of them at once (the daemon handles them exactly as separate URBs, in
// the same order, and stops where libusb would), and the later URBs take
// their answers from here.
#pragma once

#include <linux/usbdevice_fs.h>

#include <optional>

#include "bridge/bridge_wire.h"

namespace vchip::bridge {

// Brackets one usb_bulk_read/usb_bulk_write call on this thread.
void BeginBulkCall(const void* bytes, int size, int timeout);
void EndBulkCall();
// The time-out of the call in progress, for the transcript (-1 when unknown).
int BulkCallTimeout();

// The daemon's answer to this URB when it belongs to the call in progress
// and can be batched (IN data already in the URB's buffer); nullopt: ask for
// it alone. `request` is the URB's Bulk request.
std::optional<wire::UrbResult> BatchedAnswer(int fd, const wire::Request& request, const usbdevfs_urb& urb);

}  // namespace vchip::bridge
