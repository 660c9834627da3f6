// The Android sparse image format, read once for every tool: `update`'s
// sparse probe (which only names the format to the bootloader) and
// `flowpack`'s image digests (which expand the image to check what a board
// will read back). Both decide with the same rule what counts as sparse, so
// a package never expects an expansion that `update` would not announce.
// Numbers are little-endian; nothing here reads a file or prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace zrv_simg {

constexpr uint32_t kMagic = 0xED26FF3A;
constexpr uint16_t kMajorVersion = 1;
constexpr uint16_t kFileHeaderSize = 28;
constexpr uint16_t kChunkHeaderSize = 12;
// Fill chunks repeat a 4-byte pattern, so a block holds whole patterns.
constexpr uint32_t kFillPatternSize = 4;

enum ChunkType : uint16_t {
    kChunkRaw = 0xCAC1,       // blocks x block size bytes follow
    kChunkFill = 0xCAC2,      // one 4-byte pattern follows
    kChunkDontCare = 0xCAC3,  // nothing follows; the blocks keep what they hold
    kChunkCrc32 = 0xCAC4,     // a 4-byte checksum follows, no blocks
};

// The file header's fields after the magic, in file order.
struct FileHeader {
    uint16_t major_version, minor_version, file_header_size, chunk_header_size;
    uint32_t block_size, total_blocks, total_chunks, image_checksum;
};

// True when the bytes begin with the format's magic.
bool has_magic(const uint8_t* data, std::size_t length);
// Reads the file header; false when fewer than kFileHeaderSize bytes.
bool read_file_header(const uint8_t* data, std::size_t length, FileHeader& header);
// The tools' rule for a sparse image: magic, major version 1, and file and
// chunk header sizes of 28 and 12 bytes.
bool is_sparse_header(const uint8_t* data, std::size_t length);

struct Chunk {
    uint16_t type = 0;
    uint32_t blocks = 0;
    uint64_t data_offset = 0;     // where the bytes after its header lie in the file
    uint64_t data_size = 0;       // how many there are
    uint64_t expanded_bytes = 0;  // blocks x block size
};

// Walks the chunks of a sparse image of `file_size` bytes, checking each
// header against the file header, the blocks announced and the file's size.
class ChunkWalk {
  public:
    // Reads `length` bytes at `offset` of the file; false when it cannot.
    using ReadAt = std::function<bool(uint64_t offset, uint8_t* data, std::size_t length)>;

    ChunkWalk(ReadAt read_at, uint64_t file_size) : read_at_(std::move(read_at)), file_size_(file_size) {}

    // Reads and checks the file header; false with the reason.
    bool start(std::string& error);
    // The next chunk; false at the end (error empty) or, with the reason,
    // for a damaged image. At the end the chunks must cover every block.
    bool next(Chunk& chunk, std::string& error);

    const FileHeader& header() const { return header_; }
    // Bytes of the expanded image (every block).
    uint64_t expanded_size() const { return static_cast<uint64_t>(header_.total_blocks) * header_.block_size; }

  private:
    ReadAt read_at_;
    uint64_t file_size_;
    FileHeader header_{};
    uint32_t chunk_index_ = 0;
    uint64_t offset_ = 0;
    uint64_t blocks_ = 0;
};

}  // namespace zrv_simg
