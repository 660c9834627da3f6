/*
 * Runs a state machine over image bytes that may be split at any point. Feed gathers a header or
 * 4-byte value in pending_ until want_ bytes are there, then the step for that phase uses it and
 * picks the next phase; raw data skips pending_ and goes straight to the sink. block_ and crc_
 * carry over from chunk to chunk, so chunks must arrive in order. Call Finish after the last Feed,
 * as it is what reports an image that stops early.
 */
#include "model/sparse_expander.h"

#include <zlib.h>

#include <algorithm>
#include <array>

#include "model/wire_bytes.h"

namespace vchip {

namespace {

constexpr uint32_t kMagic = 0xED26FF3A;
constexpr size_t kFileHeaderBytes = 28;
constexpr size_t kChunkHeaderBytes = 12;
constexpr uint16_t kChunkRaw = 0xCAC1;
constexpr uint16_t kChunkFill = 0xCAC2;
constexpr uint16_t kChunkDontCare = 0xCAC3;
constexpr uint16_t kChunkCrc = 0xCAC4;
// Has to stay a multiple of 4, or the second piece of a long fill would start in the middle of its
// value.
constexpr size_t kPiece = 65536;

}  // namespace

bool SparseExpander::Fail(std::string why) {
    // The first reason is kept, and nothing leads out of the Failed phase.
    if (phase_ != Phase::Failed) error_ = std::move(why);
    phase_ = Phase::Failed;
    pending_.clear();
    return false;
}

bool SparseExpander::TakeFileHeader() {
    const uint8_t* header = pending_.data();
    if (LoadLe32(header) != kMagic) return Fail("bad magic");
    if (LoadLe16(header + 4) != 1) return Fail("unknown major version " + std::to_string(LoadLe16(header + 4)));
    file_header_size_ = LoadLe16(header + 8);
    chunk_header_size_ = LoadLe16(header + 10);
    if (file_header_size_ < kFileHeaderBytes) return Fail("file header size " + std::to_string(file_header_size_));
    if (chunk_header_size_ < kChunkHeaderBytes)
        return Fail("chunk header size " + std::to_string(chunk_header_size_));
    block_size_ = LoadLe32(header + 12);
    total_blocks_ = LoadLe32(header + 16);
    total_chunks_ = LoadLe32(header + 20);
    if (block_size_ == 0 || block_size_ % 4 != 0) return Fail("block size " + std::to_string(block_size_));
    // Widened first: 1048576 blocks of 4096 bytes are 4 GiB, which would wrap to 0 in 32 bits.
    // Together with the block range check on each chunk, the capacity check keeps every write
    // inside the target.
    expanded_size_ = static_cast<uint64_t>(block_size_) * total_blocks_;
    if (expanded_size_ > capacity_) return Fail("expanded image larger than the target");
    return true;
}

bool SparseExpander::TakeChunkHeader() {
    const uint8_t* header = pending_.data();
    const uint16_t type = LoadLe16(header);
    chunk_blocks_ = LoadLe32(header + 4);
    const uint64_t total = LoadLe32(header + 8);
    const std::string which = "chunk " + std::to_string(chunks_seen_ + 1);
    ++chunks_seen_;
    // A total smaller than the header becomes UINT64_MAX, a size that none of the cases below
    // accepts. A fill chunk with a 12-byte header has total 16, so data is 4.
    const uint64_t data = total < chunk_header_size_ ? UINT64_MAX : total - chunk_header_size_;
    // A CRC chunk produces no output, so its block count is neither checked here nor added to
    // block_.
    if (type != kChunkCrc && block_ + chunk_blocks_ > total_blocks_)
        return Fail(which + " runs past the image's " + std::to_string(total_blocks_) + " blocks");
    switch (type) {
    case kChunkRaw:
        if (data != chunk_blocks_ * block_size_) return Fail(which + ": raw size does not match its blocks");
        raw_left_ = data;
        // An empty raw chunk has no data to wait for; entering Raw would make an image that ends
        // here look cut short.
        phase_ = raw_left_ ? Phase::Raw : Phase::ChunkHeader;
        return true;
    case kChunkFill:
        if (data != 4) return Fail(which + ": fill chunk of " + std::to_string(total) + " bytes");
        phase_ = Phase::Fill;
        want_ = 4;
        return true;
    case kChunkDontCare:
        if (data != 0) return Fail(which + ": don't-care chunk with data");
        return Skip(chunk_blocks_ * block_size_);
    case kChunkCrc:
        if (data != 4) return Fail(which + ": CRC chunk of " + std::to_string(total) + " bytes");
        phase_ = Phase::Crc;
        want_ = 4;
        return true;
    default:
        return Fail(which + ": unknown chunk type " + std::to_string(type));
    }
}

void SparseExpander::CrcZeros(uint64_t length) {
    static const std::array<uint8_t, kPiece> zeros{};
    while (length > 0) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(length, kPiece));
        crc_ = static_cast<uint32_t>(crc32_z(crc_, zeros.data(), piece));
        length -= piece;
    }
}

// A don't-care chunk: the target keeps what it held.
bool SparseExpander::Skip(uint64_t length) {
    CrcZeros(length);
    block_ += chunk_blocks_;
    phase_ = Phase::ChunkHeader;
    return true;
}

bool SparseExpander::EmitFill(const Sink& sink, uint32_t value) {
    // Holds at most the chunk itself: 40 blocks of 4096 bytes go out as 65536, 65536 and 32768
    // bytes from the same buffer. Block sizes are multiples of 4, so whole values fill it.
    std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(chunk_blocks_ * block_size_, kPiece)));
    for (size_t i = 0; i + 4 <= piece.size(); i += 4) StoreLe32(piece.data() + i, value);
    uint64_t offset = block_ * block_size_;
    for (uint64_t left = chunk_blocks_ * block_size_; left > 0;) {
        const size_t length = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
        if (!sink(offset, piece.data(), length)) return Fail("write to the target failed");
        crc_ = static_cast<uint32_t>(crc32_z(crc_, piece.data(), length));
        offset += length;
        left -= length;
    }
    block_ += chunk_blocks_;
    phase_ = Phase::ChunkHeader;
    return true;
}

// A header cut off by the end of one call waits in pending_ for the next. Raw data reaches the
// sink in the lengths the caller fed, so writes need not line up with blocks.
bool SparseExpander::Feed(std::span<const uint8_t> bytes, const Sink& sink) {
    while (phase_ != Phase::Failed) {
        // Between chunks: the next header, or the end of the image.
        if (phase_ == Phase::ChunkHeader && pending_.empty()) {
            // Decided before the empty-input return below, so the image is done as soon as its
            // last chunk is, without another byte arriving.
            if (chunks_seen_ == total_chunks_) phase_ = Phase::Done;
            want_ = chunk_header_size_;
        }
        if (bytes.empty()) return true;
        if (phase_ == Phase::Done) return Fail("data after the last of " + std::to_string(total_chunks_) + " chunks");
        if (phase_ == Phase::Raw) {
            const size_t length = static_cast<size_t>(std::min<uint64_t>(raw_left_, bytes.size()));
            // Chunk start plus what was already copied: at block 10 of 4096 bytes, a 2-block chunk
            // with 3000 bytes left continues at 40960 + 5192 = 46152.
            const uint64_t offset = block_ * block_size_ + (chunk_blocks_ * block_size_ - raw_left_);
            if (!sink(offset, bytes.data(), length)) return Fail("write to the target failed");
            crc_ = static_cast<uint32_t>(crc32_z(crc_, bytes.data(), length));
            raw_left_ -= length;
            bytes = bytes.subspan(length);
            if (raw_left_ == 0) {
                block_ += chunk_blocks_;
                phase_ = Phase::ChunkHeader;
            }
            continue;
        }
        // Gather a header or a 4-byte value.
        const size_t length = std::min(want_ - pending_.size(), bytes.size());
        pending_.insert(pending_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
        bytes = bytes.subspan(length);
        if (pending_.size() < want_) continue;
        bool taken = true;
        if (phase_ == Phase::FileHeader) {
            // Still 0 until the header is parsed. A longer header comes through here twice, and
            // the second pass must only drop the gathered bytes.
            if (file_header_size_ == 0) {
                taken = TakeFileHeader();
                if (taken && file_header_size_ > want_) {
                    want_ = file_header_size_;  // skip the header's extra bytes
                    continue;
                }
            }
            if (taken) phase_ = Phase::ChunkHeader;
        } else if (phase_ == Phase::ChunkHeader) {
            taken = TakeChunkHeader();
        } else if (phase_ == Phase::Fill) {
            taken = EmitFill(sink, LoadLe32(pending_.data()));
        } else if (phase_ == Phase::Crc) {
            const uint32_t expected = LoadLe32(pending_.data());
            if (expected != crc_) taken = Fail("CRC chunk does not match the data");
            else phase_ = Phase::ChunkHeader;
        }
        if (!taken) return false;
        pending_.clear();
    }
    return false;
}

bool SparseExpander::Finish() {
    if (phase_ == Phase::Failed) return false;
    if (phase_ == Phase::ChunkHeader && pending_.empty() && chunks_seen_ == total_chunks_) phase_ = Phase::Done;
    if (phase_ == Phase::FileHeader) return Fail("image ends inside its header");
    // chunks_seen_ goes up once a chunk header is complete, so after 2 chunks a cut inside the
    // next header reports chunk 3, while a cut in the second chunk's data reports chunk 2.
    if (phase_ != Phase::Done)
        return Fail("image ends inside chunk " + std::to_string(chunks_seen_ + (phase_ == Phase::ChunkHeader)) +
                    " of " + std::to_string(total_chunks_));
    if (block_ != total_blocks_)
        return Fail("chunks cover " + std::to_string(block_) + " of " + std::to_string(total_blocks_) + " blocks");
    return true;
}

}  // namespace vchip
