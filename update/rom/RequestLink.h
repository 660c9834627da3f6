// The USB link of one request: opened when made, closed exactly once when it
// goes out of scope if (and only if) the open succeeded. Every request function
// of this layer holds one on its stack, so no path can leave the device
// claimed or close a link that never opened.
#pragma once

#include "ZrvLibusb.h"

namespace zrv::rom {

class RequestLink {
  public:
    explicit RequestLink(void* device) {
        link_.hDevice = static_cast<struct usb_device*>(device);
        open_ = OpenUsbDevice(&link_) == 1;
    }
    ~RequestLink() {
        if (open_) {
            CloseUsbDevice(&link_);  // result ignored: nothing left to do about it
        }
    }
    RequestLink(const RequestLink&) = delete;
    RequestLink& operator=(const RequestLink&) = delete;

    bool is_open() const { return open_; }
    ZrvUsbDrv* get() { return &link_; }

  private:
    ZrvUsbDrv link_{};
    bool open_ = false;
};

}  // namespace zrv::rom
