#include "image_digest.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "crc32.h"

namespace {

constexpr uint32_t kSparseMagic = 0xed26ff3a;
constexpr uint16_t kChunkRaw = 0xcac1;
constexpr uint16_t kChunkFill = 0xcac2;
constexpr uint16_t kChunkDontCare = 0xcac3;
constexpr uint16_t kChunkCrc = 0xcac4;
constexpr size_t kFileHeaderMin = 28;
constexpr size_t kChunkHeaderMin = 12;
constexpr size_t kPiece = 1 << 20;

struct file_close {
    void operator()(FILE* file) const { std::fclose(file); }
};
using file_ptr = std::unique_ptr<FILE, file_close>;

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

bool read_exact(FILE* file, uint8_t* data, size_t length) {
    return length == 0 || std::fread(data, 1, length, file) == length;
}

// Feeds `length` bytes of the file into the CRC register.
bool crc_of_file_bytes(FILE* file, uint64_t length, uint32_t& crc, std::vector<uint8_t>& piece) {
    while (length > 0) {
        const size_t count = static_cast<size_t>(std::min<uint64_t>(length, piece.size()));
        if (!read_exact(file, piece.data(), count)) return false;
        crc = crc32(crc, piece.data(), static_cast<uint32_t>(count));
        length -= count;
    }
    return true;
}

// Feeds `length` bytes of a repeated 4-byte pattern.
void crc_of_fill(uint64_t length, const uint8_t pattern[4], uint32_t& crc, std::vector<uint8_t>& piece) {
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = pattern[i % 4];
    while (length > 0) {
        const size_t count = static_cast<size_t>(std::min<uint64_t>(length, piece.size()));
        crc = crc32(crc, piece.data(), static_cast<uint32_t>(count));
        length -= count;
    }
}

bool expand_sparse(FILE* file, uint64_t file_size, image_digest& digest, std::string& error,
                   std::vector<uint8_t>& piece) {
    uint8_t header[kFileHeaderMin];
    if (fseeko(file, 0, SEEK_SET) != 0 || !read_exact(file, header, sizeof header)) {
        error = "sparse header cut short";
        return false;
    }
    const uint16_t major = le16(header + 4);
    const uint16_t file_header_size = le16(header + 8);
    const uint16_t chunk_header_size = le16(header + 10);
    const uint32_t block_size = le32(header + 12);
    const uint32_t total_blocks = le32(header + 16);
    const uint32_t total_chunks = le32(header + 20);
    if (major != 1 || file_header_size < kFileHeaderMin || chunk_header_size < kChunkHeaderMin ||
        block_size == 0 || block_size % 4 != 0) {
        error = "unsupported sparse header";
        return false;
    }
    uint64_t offset = file_header_size;
    uint64_t blocks = 0;
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t chunk = 0; chunk < total_chunks; ++chunk) {
        uint8_t head[kChunkHeaderMin];
        if (offset + chunk_header_size > file_size || fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0 ||
            !read_exact(file, head, sizeof head)) {
            error = "sparse chunk " + std::to_string(chunk) + " lies past the end of the file";
            return false;
        }
        const uint16_t type = le16(head);
        const uint32_t chunk_blocks = le32(head + 4);
        const uint32_t total_size = le32(head + 8);
        const uint64_t bytes = static_cast<uint64_t>(chunk_blocks) * block_size;
        const uint64_t data_size = total_size >= chunk_header_size ? total_size - chunk_header_size : UINT64_MAX;
        const uint64_t data_at = offset + chunk_header_size;
        bool sizes_agree = false;
        switch (type) {
            case kChunkRaw: sizes_agree = data_size == bytes; break;
            case kChunkFill: sizes_agree = data_size == 4; break;
            case kChunkDontCare: sizes_agree = data_size == 0; break;
            case kChunkCrc: sizes_agree = data_size == 4 && chunk_blocks == 0; break;
            default:
                error = "sparse chunk " + std::to_string(chunk) + " of unknown type";
                return false;
        }
        if (!sizes_agree || data_at + data_size > file_size || blocks + chunk_blocks > total_blocks) {
            error = "sparse chunk " + std::to_string(chunk) + " has sizes that do not agree";
            return false;
        }
        if (fseeko(file, static_cast<off_t>(data_at), SEEK_SET) != 0) {
            error = "cannot seek in the sparse image";
            return false;
        }
        if (type == kChunkRaw) {
            if (!crc_of_file_bytes(file, bytes, crc, piece)) {
                error = "cannot read the sparse image";
                return false;
            }
        } else if (type == kChunkFill || type == kChunkDontCare) {
            uint8_t pattern[4] = {0, 0, 0, 0};
            if (type == kChunkFill && !read_exact(file, pattern, 4)) {
                error = "cannot read the sparse image";
                return false;
            }
            digest.dont_care = digest.dont_care || type == kChunkDontCare;
            crc_of_fill(bytes, pattern, crc, piece);
        }
        blocks += chunk_blocks;
        offset = data_at + data_size;
    }
    if (blocks != total_blocks) {
        error = "sparse chunks cover " + std::to_string(blocks) + " of " + std::to_string(total_blocks) + " blocks";
        return false;
    }
    digest.expanded_size = blocks * block_size;
    digest.expanded_crc = crc;
    return true;
}

}  // namespace

bool compute_image_digest(const std::string& path, image_digest& digest, std::string& error) {
    digest = image_digest{};
    file_ptr file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        error = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    std::vector<uint8_t> piece(kPiece);
    crc32_build_table();
    uint32_t crc = 0xFFFFFFFFu;
    uint64_t size = 0;
    uint8_t magic[4] = {0, 0, 0, 0};
    for (;;) {
        const size_t count = std::fread(piece.data(), 1, piece.size(), file.get());
        if (size == 0 && count >= 4) std::memcpy(magic, piece.data(), 4);
        crc = crc32(crc, piece.data(), static_cast<uint32_t>(count));
        size += count;
        if (count < piece.size()) break;
    }
    if (std::ferror(file.get())) {
        error = "cannot read the file";
        return false;
    }
    digest.size = size;
    digest.crc = crc;
    digest.sparse = size >= kFileHeaderMin && le32(magic) == kSparseMagic;
    if (digest.sparse && !expand_sparse(file.get(), size, digest, error, piece)) return false;
    return true;
}
