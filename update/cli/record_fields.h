// Puts a request record's data fields back when a command is done with them,
// so the record the dispatcher owns never keeps a pointer to a command's local
// buffer or counter.
#pragma once

#include "UsbRomDll.h"

namespace zrv::cli {

class RecordScope {
  public:
    explicit RecordScope(ZrvUsbRomRW* record) : record_(record), saved_(*record) {}
    ~RecordScope() {
        record_->buffer = saved_.buffer;
        record_->bufferLen = saved_.bufferLen;
        record_->pActualLen = saved_.pActualLen;
        record_->address = saved_.address;
    }
    RecordScope(const RecordScope&) = delete;
    RecordScope& operator=(const RecordScope&) = delete;

  private:
    ZrvUsbRomRW* record_;
    ZrvUsbRomRW saved_;
};

}  // namespace zrv::cli
