/*
 * Reads the file once from start to end for its size and CRC, keeping its first four bytes. When
 * those bytes and the size mark it as sparse, the same open file is walked again chunk by chunk,
 * and a second CRC is taken over the bytes the chunks stand for. One piece buffer serves both
 * passes.
 */
#include "image_digest.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "crc32.h"
#include "simg_format.h"

namespace {

constexpr size_t kPiece = 1 << 20;

struct file_close {
    void operator()(FILE* file) const { std::fclose(file); }
};
using file_ptr = std::unique_ptr<FILE, file_close>;

bool read_exact(FILE* file, uint8_t* data, size_t length) {
    return length == 0 || std::fread(data, 1, length, file) == length;
}

bool read_at(FILE* file, uint64_t offset, uint8_t* data, size_t length) {
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0 && read_exact(file, data, length);
}

// Feeds `length` bytes of the file into the CRC register.
bool crc_of_file_bytes(FILE* file, uint64_t length, uint32_t& crc, std::vector<uint8_t>& piece) {
    while (length > 0) {
        // The last piece may be shorter: 2.5 MiB go through as 1 MiB, 1 MiB and 0.5 MiB.
        const size_t count = static_cast<size_t>(std::min<uint64_t>(length, piece.size()));
        if (!read_exact(file, piece.data(), count)) return false;
        crc = crc32(crc, piece.data(), static_cast<uint32_t>(count));
        length -= count;
    }
    return true;
}

// Feeds `length` bytes of a repeated 4-byte pattern.
void crc_of_fill(uint64_t length, const uint8_t pattern[4], uint32_t& crc, std::vector<uint8_t>& piece) {
    // Each piece starts again at pattern[0]. That keeps the pattern unbroken across pieces because
    // the buffer size, 1 MiB, is a multiple of 4.
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = pattern[i % 4];
    while (length > 0) {
        const size_t count = static_cast<size_t>(std::min<uint64_t>(length, piece.size()));
        crc = crc32(crc, piece.data(), static_cast<uint32_t>(count));
        length -= count;
    }
}

bool expand_sparse(FILE* file, uint64_t file_size, image_digest& digest, std::string& error,
                   std::vector<uint8_t>& piece) {
    zrv_simg::ChunkWalk walk(
        [file](uint64_t offset, uint8_t* data, size_t length) { return read_at(file, offset, data, length); },
        file_size);
    if (!walk.start(error)) return false;
    uint32_t crc = 0xFFFFFFFFu;
    zrv_simg::Chunk chunk;
    while (walk.next(chunk, error)) {
        if (chunk.type == zrv_simg::kChunkRaw) {
            // The walk reads through the same FILE and moves its position, so the data offset is
            // sought anew for each raw chunk.
            if (fseeko(file, static_cast<off_t>(chunk.data_offset), SEEK_SET) != 0 ||
                !crc_of_file_bytes(file, chunk.expanded_bytes, crc, piece)) {
                error = "cannot read the sparse image";
                return false;
            }
        } else if (chunk.type == zrv_simg::kChunkFill || chunk.type == zrv_simg::kChunkDontCare) {
            // A don't-care chunk has no pattern to read and keeps these zeros, so it is counted as
            // zero bytes.
            uint8_t pattern[zrv_simg::kFillPatternSize] = {0, 0, 0, 0};
            if (chunk.type == zrv_simg::kChunkFill && !read_at(file, chunk.data_offset, pattern, sizeof pattern)) {
                error = "cannot read the sparse image";
                return false;
            }
            digest.dont_care = digest.dont_care || chunk.type == zrv_simg::kChunkDontCare;
            crc_of_fill(chunk.expanded_bytes, pattern, crc, piece);
        }
    }
    // The loop ends both after the last chunk and on a failure; the error text tells the two
    // apart.
    if (!error.empty()) return false;
    digest.expanded_size = walk.expanded_size();
    digest.expanded_crc = crc;
    return true;
}

}  // namespace

bool compute_image_digest(const std::string& path, image_digest& digest, std::string& error) {
    // Clears results of an earlier call. When expanding fails later, size, crc and sparse are
    // already set, so go by the return value and not by the fields.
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
        // `size` is still 0 only for the first piece. A file shorter than 4 bytes leaves the magic
        // as zeros.
        if (size == 0 && count >= 4) std::memcpy(magic, piece.data(), 4);
        crc = crc32(crc, piece.data(), static_cast<uint32_t>(count));
        size += count;
        if (count < piece.size()) break;
    }
    // The loop also stops on a read error, so this must come before the size and CRC are handed
    // out.
    if (std::ferror(file.get())) {
        error = "cannot read the file";
        return false;
    }
    digest.size = size;
    digest.crc = crc;
    // A whole header that begins with the magic is taken as sparse, so one
    // the tools do not take is refused here rather than burned as plain.
    digest.sparse = size >= zrv_simg::kFileHeaderSize && zrv_simg::has_magic(magic, sizeof magic);
    if (digest.sparse && !expand_sparse(file.get(), size, digest, error, piece)) return false;
    return true;
}
