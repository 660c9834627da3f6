// Image CRC over buffers and file regions.
#include "crc32.h"

#include <cerrno>

#include "util.h"

namespace {

// Reflected form of the IEEE 802.3 polynomial 0x04C11DB7.
constexpr uint32_t kPolynomial = 0xEDB88320u;
constexpr uint32_t kStartValue = 0xFFFFFFFFu;
// File regions are read through one fixed buffer of this size, so any region
// needs constant memory.
constexpr uint32_t kReadPiece = 16384;
// Fixed mark in front of every short-read report, so scripts can match it.
constexpr int kShortReadMark = 78;

// Closes the file on every way out.
struct file_closer {
    FILE* file;
    ~file_closer() {
        if (file != nullptr) std::fclose(file);
    }
};

}  // namespace

uint32_t crc_table[256];

void crc32_build_table() {
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t value = n;
        for (int bit = 0; bit < 8; ++bit) {
            value = (value & 1u) != 0 ? (value >> 1) ^ kPolynomial : value >> 1;
        }
        crc_table[n] = value;
    }
}

uint32_t crc32(uint32_t crc, const uint8_t* data, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) {
        crc = crc_table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
    }
    return crc;
}

uint32_t calc_buf_crc(const uint8_t* data, uint32_t length) {
    crc32_build_table();
    return crc32(kStartValue, data, length);
}

uint32_t calc_img_crc(FILE* file, int64_t offset, uint32_t size) {
    if (file == nullptr) {
        std::fputs("bad param!!\n", stderr);
        return 0;
    }
    if (fseeko(file, 0, SEEK_END) != 0) {
        std::fprintf(stderr, "%d:read %d.\n", kShortReadMark, errno);
        return 0;
    }
    const int64_t length = ftello(file);
    // Lengths and positions are handled as 32-bit numbers; a region past the
    // end can only fail its reads, never reach outside the file.
    const uint32_t available = static_cast<uint32_t>(length - offset);
    if (size == 0) {
        size = available;
    } else if (size > available) {
        std::fprintf(stderr, "checkSz %u > max %u\n", size, available);
        return 0;
    }
    crc32_build_table();
    errno = 0;
    fseeko(file, offset, SEEK_SET);  // a failed seek shows as the short read below
    uint8_t piece_buffer[kReadPiece];
    uint32_t crc = kStartValue;
    uint32_t done = 0;
    while (done < size) {
        const uint32_t rest = size - done;
        const uint32_t piece = rest < kReadPiece ? rest : kReadPiece;
        if (std::fread(piece_buffer, 1, piece, file) != piece) {
            std::fprintf(stderr, "%d:read %d.\n", kShortReadMark, errno);
            return 0;
        }
        crc = crc32(crc, piece_buffer, piece);
        done += piece;
    }
    return crc;
}

uint32_t calc_img_crc(const char* path, int64_t offset, uint32_t size) {
    file_closer closer{std::fopen(path, "rb")};
    if (closer.file == nullptr) {
        ZRV_LOG_ERR("invalid path for crc32 file: %s\n", path);
        return 0;
    }
    return calc_img_crc(closer.file, offset, size);
}
