// Puts a request record's buffer fields back when a command is done with
// them, so the record the dispatcher owns never keeps a pointer to a
// command's local buffer or counter.
#pragma once

#include "UsbRomDll.h"

namespace zrv::cli {

class RecordFieldsRestorer {
  public:
    explicit RecordFieldsRestorer(ZrvUsbRomRW* record)
        : record_(record),
          buffer_(record->buffer),
          length_(record->bufferLen),
          count_(record->pActualLen) {}
    ~RecordFieldsRestorer() {
        record_->buffer = buffer_;
        record_->bufferLen = length_;
        record_->pActualLen = count_;
    }
    RecordFieldsRestorer(const RecordFieldsRestorer&) = delete;
    RecordFieldsRestorer& operator=(const RecordFieldsRestorer&) = delete;

  private:
    ZrvUsbRomRW* record_;
    uint8_t* buffer_;
    uint32_t length_;
    uint32_t* count_;
};

}  // namespace zrv::cli
