// Expands an Android sparse image into its target while the image arrives
// in pieces, as a bootloader does with a "sparse" download: raw chunks are
// copied, fill chunks repeat their 4-byte value, don't-care chunks leave the
// target as it was, and a CRC chunk must match the CRC-32 of everything
// expanded so far (don't-care blocks counted as zeros).
//
// Nothing of the image is kept beyond the header being parsed, so memory
// stays flat whatever the image size.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace vchip {

class SparseExpander {
public:
    // Writes `length` bytes at `offset` of the target; false on failure.
    using Sink = std::function<bool(uint64_t offset, const uint8_t* bytes, size_t length)>;

    // `capacity`: the most bytes the expanded image may cover.
    explicit SparseExpander(uint64_t capacity) : capacity_(capacity) {}

    // Takes the next bytes of the image. False once the image is found
    // malformed or the target refused a write; error() says why, and every
    // later call fails too.
    bool Feed(std::span<const uint8_t> bytes, const Sink& sink);
    // True when the image ended exactly after its last chunk and its chunks
    // covered every block the header announced; otherwise sets error().
    bool Finish();

    const std::string& error() const { return error_; }
    // Bytes of the target the image covers, as the header announces them.
    uint64_t expanded_size() const { return expanded_size_; }

private:
    enum class Phase { FileHeader, ChunkHeader, Raw, Fill, Crc, Done, Failed };

    bool Fail(std::string why);
    bool TakeFileHeader();
    bool TakeChunkHeader();
    bool EmitFill(const Sink& sink, uint32_t value);
    bool Skip(uint64_t length);
    void CrcZeros(uint64_t length);

    uint64_t capacity_;
    Phase phase_ = Phase::FileHeader;
    std::vector<uint8_t> pending_;  // header or value bytes gathered so far
    size_t want_ = 28;              // bytes the current header or value needs
    std::string error_;

    uint32_t file_header_size_ = 0;
    uint32_t chunk_header_size_ = 0;
    uint32_t block_size_ = 0;
    uint32_t total_blocks_ = 0;
    uint32_t total_chunks_ = 0;
    uint64_t expanded_size_ = 0;

    uint32_t chunks_seen_ = 0;
    uint64_t block_ = 0;         // next output block
    uint64_t chunk_blocks_ = 0;  // blocks of the current chunk
    uint64_t raw_left_ = 0;      // raw bytes still to copy
    uint32_t crc_ = 0;
};

}  // namespace vchip
