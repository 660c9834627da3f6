/*
 * Holds one bootloader command text and sends it as a fixed-size block. The text is stored first;
 * each send then rebuilds the block from it and points the caller's record at this object's block
 * and counter. The object must therefore outlive the record's use of those pointers.
 */
#include "text_command.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>

#include "console.h"

namespace zrv::cli {

namespace {

constexpr size_t kWIndexLow = 66;
constexpr int kTooLongSite = 240;

}  // namespace

bool TextCommand::Format(const char* format, ...) {
    char text[kTextCommandBuffer];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (length < 0) return false;
    text_.assign(text, std::min(static_cast<size_t>(length), sizeof text - 1));
    // vsnprintf returns the length before any cut, so 63 passes and 64 fails even though it fits
    // the local buffer.
    return static_cast<size_t>(length) <= kTextCommandMax;
}

void TextCommand::Set(const std::string& text) { text_ = text.substr(0, kTextCommandMax); }

bool TextCommand::Assign(const char* text) {
    if (std::strlen(text) > kTextCommandMax) {
        text_.clear();
        return false;
    }
    text_ = text;
    return true;
}

int TextCommand::ReportTooLong() const {
    return fail_at(kTooLongSite, "command [%s] is longer than %d bytes\n", text_.c_str(),
                   static_cast<int>(kTextCommandMax));
}

void TextCommand::Fill(ZrvUsbRomRW* record) {
    // Zeroing first clears a longer earlier command and leaves the NUL that the copy below does
    // not write.
    std::memset(block_, 0, sizeof block_);
    std::memcpy(block_, text_.data(), text_.size());
    block_[kWIndexLow] = 1;
    record->buffer = block_;
    record->bufferLen = kTextCommandRecord;
    record->pActualLen = &count_;
}

int TextCommand::SendTpl(ZrvUsbRomRW* record) {
    Fill(record);
    return ZrvUsbTplCmd(record);
}

int TextCommand::SendBulk(ZrvUsbRomRW* record) {
    Fill(record);
    return ZrvUsbBulkCmd(record);
}

}  // namespace zrv::cli
