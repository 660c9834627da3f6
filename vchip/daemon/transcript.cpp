/*
 * Writes one JSON object per line to a stdio stream that the object takes over and closes at its
 * end. Write and WriteBulk both finish in Emit, which only fills the stream's buffer; Flush hands
 * the lines on. A null stream turns the output off.
 */
#include "daemon/transcript.h"

#include "model/wire_bytes.h"

namespace vchip {

namespace {
// Several entries (a batch of URBs, a handle's open and claim) go out in one write.
constexpr size_t kBufferBytes = 64 * 1024;
}  // namespace

Transcript::Transcript(FILE* file, std::optional<uint32_t> data_cap) : file_(file), data_cap_(data_cap) {
    if (file_) std::setvbuf(file_, nullptr, _IOFBF, kBufferBytes);
}

void Transcript::Flush() {
    if (file_) std::fflush(file_);
}

Transcript::~Transcript() {
    if (file_) std::fclose(file_);
}

void Transcript::Emit(const std::string& line) {
    if (!file_) return;
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fputc('\n', file_);
}

void Transcript::Write(const nlohmann::json& entry) {
    // Bytes that are not valid UTF-8 are replaced, where the default handler would throw.
    Emit(entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Transcript::WriteBulk(int chip, uint8_t endpoint, uint32_t length, std::span<const uint8_t> data, int result,
                           int timeout) {
    line_.clear();
    line_ += "{\"chip\":" + std::to_string(chip) + ",\"op\":\"bulk\",\"endpoint\":" + std::to_string(endpoint) +
             ",\"length\":" + std::to_string(length) + ",\"data\":\"";
    // With a cap of 4, a 10-byte transfer keeps its first 4 bytes and gets the truncation mark,
    // while exactly 4 bytes go in unmarked.
    const bool capped = data_cap_ && data.size() > *data_cap_;
    AppendHex(line_, capped ? data.first(*data_cap_) : data);
    line_ += "\",\"result\":" + std::to_string(result) + ",\"timeout\":" + std::to_string(timeout);
    if (capped) line_ += ",\"data_truncated\":true";
    line_ += '}';
    Emit(line_);
}

}  // namespace vchip
