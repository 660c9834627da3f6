// A bootloader text command in its block: the text at the start of a zeroed
// 128-byte buffer, wIndex 1 in bytes 66..67, 68 bytes handed to the request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "UsbRomDll.h"
#include "record_fields.h"

namespace zrv::cli {

constexpr size_t kTextCommandBuffer = 128;
constexpr uint32_t kTextCommandRecord = 68;
constexpr uint32_t kTextStatusLength = 64;
// The device receives 64 text bytes; the text keeps one for its final NUL.
constexpr size_t kTextCommandMax = 63;

class TextCommand {
  public:
    // Formats the text; false when it does not fit (nothing is kept).
    bool Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Takes a text known to fit.
    void Set(const std::string& text);
    // Takes a text if it fits; false (nothing kept) when it does not.
    bool Assign(const char* text);
    // Reports a text that did not fit; returns the failure code.
    int ReportTooLong() const;
    // Sends the block with ZrvUsbTplCmd / ZrvUsbBulkCmd; their result.
    int SendTpl(ZrvUsbRomRW* record);
    int SendBulk(ZrvUsbRomRW* record);

  private:
    void Fill(ZrvUsbRomRW* record);
    std::string text_;
    uint8_t block_[kTextCommandBuffer] = {};
    uint32_t count_ = 0;
};

}  // namespace zrv::cli
