/*
 * Decodes and checks sparse image headers without opening a file: the bytes come from the caller
 * or through the read function given to ChunkWalk. start() has to succeed before next() is used,
 * because it loads the block size and the totals that the chunks are held to. next() then moves
 * chunk index, file offset and blocks covered forward together. It reads chunk headers only and
 * leaves the data for the caller to fetch by offset and size.
 */
#include "simg_format.h"

#include "ZrvWire.h"

namespace zrv_simg {

namespace {

std::string chunk_error(uint32_t index, const char* what) {
    return "sparse chunk " + std::to_string(index) + " " + what;
}

// With 4096-byte blocks, a raw chunk of 3 blocks needs 12288 data bytes, so its header must
// announce a total of 12300. A fill chunk carries 4 bytes whatever its block count.
bool sizes_agree(uint16_t type, uint32_t blocks, uint64_t data_size, uint64_t expanded_bytes) {
    switch (type) {
        case kChunkRaw: return data_size == expanded_bytes;
        case kChunkFill: return data_size == kFillPatternSize;
        case kChunkDontCare: return data_size == 0;
        case kChunkCrc32: return data_size == 4 && blocks == 0;
        default: return false;
    }
}

bool known_type(uint16_t type) {
    return type == kChunkRaw || type == kChunkFill || type == kChunkDontCare || type == kChunkCrc32;
}

}  // namespace

bool has_magic(const uint8_t* data, std::size_t length) {
    return length >= 4 && zrv_wire::load_le32(data) == kMagic;
}

bool read_file_header(const uint8_t* data, std::size_t length, FileHeader& header) {
    if (length < kFileHeaderSize) return false;
    header.major_version = zrv_wire::load_le16(data + 4);
    header.minor_version = zrv_wire::load_le16(data + 6);
    header.file_header_size = zrv_wire::load_le16(data + 8);
    header.chunk_header_size = zrv_wire::load_le16(data + 10);
    header.block_size = zrv_wire::load_le32(data + 12);
    header.total_blocks = zrv_wire::load_le32(data + 16);
    header.total_chunks = zrv_wire::load_le32(data + 20);
    header.image_checksum = zrv_wire::load_le32(data + 24);
    return true;
}

bool is_sparse_header(const uint8_t* data, std::size_t length) {
    FileHeader header{};
    return has_magic(data, length) && read_file_header(data, length, header) &&
           header.major_version == kMajorVersion && header.file_header_size == kFileHeaderSize &&
           header.chunk_header_size == kChunkHeaderSize;
}

bool ChunkWalk::start(std::string& error) {
    uint8_t bytes[kFileHeaderSize];
    if (file_size_ < kFileHeaderSize || !read_at_(0, bytes, sizeof bytes)) {
        error = "sparse header cut short";
        return false;
    }
    read_file_header(bytes, sizeof bytes, header_);
    // Zero needs its own test, since 0 % 4 is 0 and would pass the pattern check.
    if (!is_sparse_header(bytes, sizeof bytes) || header_.block_size == 0 ||
        header_.block_size % kFillPatternSize != 0) {
        error = "unsupported sparse header";
        return false;
    }
    chunk_index_ = 0;
    offset_ = kFileHeaderSize;
    blocks_ = 0;
    return true;
}

bool ChunkWalk::next(Chunk& chunk, std::string& error) {
    error.clear();
    // Too few blocks can only be told here, after the last chunk; too many are refused at the
    // chunk that exceeds the total.
    if (chunk_index_ == header_.total_chunks) {
        if (blocks_ != header_.total_blocks) {
            error = "sparse chunks cover " + std::to_string(blocks_) + " of " +
                    std::to_string(header_.total_blocks) + " blocks";
        }
        return false;
    }
    uint8_t head[kChunkHeaderSize];
    if (offset_ + kChunkHeaderSize > file_size_ || !read_at_(offset_, head, sizeof head)) {
        error = chunk_error(chunk_index_, "lies past the end of the file");
        return false;
    }
    chunk.type = zrv_wire::load_le16(head);
    chunk.blocks = zrv_wire::load_le32(head + 4);
    const uint32_t total_size = zrv_wire::load_le32(head + 8);
    // Widened before multiplying: 1048576 blocks of 4096 bytes make 4 GiB, which 32 bits would
    // turn into 0.
    chunk.expanded_bytes = static_cast<uint64_t>(chunk.blocks) * header_.block_size;
    chunk.data_offset = offset_ + kChunkHeaderSize;
    if (!known_type(chunk.type)) {
        error = chunk_error(chunk_index_, "of unknown type");
        return false;
    }
    // Has to come before the unsigned subtraction below: a total of 8 would wrap to 4294967292
    // data bytes.
    if (total_size < kChunkHeaderSize) {
        error = chunk_error(chunk_index_, "has sizes that do not agree");
        return false;
    }
    chunk.data_size = total_size - kChunkHeaderSize;
    if (!sizes_agree(chunk.type, chunk.blocks, chunk.data_size, chunk.expanded_bytes) ||
        chunk.data_offset + chunk.data_size > file_size_ || blocks_ + chunk.blocks > header_.total_blocks) {
        error = chunk_error(chunk_index_, "has sizes that do not agree");
        return false;
    }
    // The position moves only once the checks have passed, so a refused chunk is not counted.
    blocks_ += chunk.blocks;
    offset_ = chunk.data_offset + chunk.data_size;
    ++chunk_index_;
    return true;
}

}  // namespace zrv_simg
