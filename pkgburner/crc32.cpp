// Image CRC over buffers and file regions.
#include "crc32.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <memory>

#include "crc32_clmul.h"
#include "util.h"

namespace {

// Reflected form of the IEEE 802.3 polynomial 0x04C11DB7.
constexpr uint32_t kPolynomial = 0xEDB88320u;
constexpr uint32_t kStartValue = 0xFFFFFFFFu;
// File regions are read through one fixed buffer of this size, so any region
// needs constant memory; large enough that a read costs little per byte,
// small enough to stay in the CPU cache between the read and the CRC.
constexpr std::size_t kReadPiece = 128 * 1024;
// Fixed mark in front of every short-read report, so scripts can match it.
constexpr int kShortReadMark = 78;

// Closes the file on every way out.
struct file_closer {
    FILE* file;
    ~file_closer() {
        if (file != nullptr) std::fclose(file);
    }
};

uint32_t report_short_read(int error_number) {
    std::fprintf(stderr, "%d:read %d.\n", kShortReadMark, error_number);
    return 0;
}

constexpr std::array<uint32_t, 256> table_of_polynomial() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t value = n;
        for (int bit = 0; bit < 8; ++bit) {
            value = (value & 1u) != 0 ? (value >> 1) ^ kPolynomial : value >> 1;
        }
        table[n] = value;
    }
    return table;
}

// Built with the program, so the fast path needs no set-up call.
constexpr std::array<uint32_t, 256> kTable = table_of_polynomial();

// Carry-less multiplication takes 64 bytes at least (128 and 256 with the
// wider lanes), in steps of 16; what it leaves (and everything on CPUs
// without it) goes through the table.
constexpr uint64_t kFoldMinimum = 64;
constexpr uint64_t kFold256Minimum = 128;
constexpr uint64_t kFold512Minimum = 256;
constexpr uint64_t kFoldStep = 16;

uint32_t crc_by_table(const uint32_t* table, uint32_t crc, const uint8_t* data, uint64_t length) {
    for (uint64_t i = 0; i < length; ++i) {
        crc = table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
    }
    return crc;
}

}  // namespace

uint32_t crc_table[256];

void crc32_build_table() {
    for (uint32_t n = 0; n < 256; ++n) crc_table[n] = kTable[n];
}

uint32_t crc32_by_table(uint32_t crc, const uint8_t* data, uint64_t length) {
    return crc_by_table(crc_table, crc, data, length);
}

uint32_t crc32(uint32_t crc, const uint8_t* data, uint64_t length) {
    static const bool clmul = crc32_clmul_available();
    static const bool clmul_256 = crc32_clmul_256_available();
    static const bool clmul_512 = crc32_clmul_512_available();
    if (clmul && length >= kFoldMinimum) {
        const uint64_t folded = length / kFoldStep * kFoldStep;
        if (clmul_512 && folded >= kFold512Minimum) {
            crc = crc32_clmul_512(crc, data, folded);
        } else if (clmul_256 && folded >= kFold256Minimum) {
            crc = crc32_clmul_256(crc, data, folded);
        } else {
            crc = crc32_clmul(crc, data, folded);
        }
        data += folded;
        length -= folded;
    }
    return crc_by_table(kTable.data(), crc, data, length);
}

uint32_t calc_buf_crc(const uint8_t* data, uint64_t length) {
    return crc32(kStartValue, data, length);
}

uint32_t calc_img_crc(FILE* file, int64_t offset, uint64_t size) {
    if (file == nullptr) {
        std::fputs("bad param!!\n", stderr);
        return 0;
    }
    errno = 0;
    if (fseeko(file, 0, SEEK_END) != 0) return report_short_read(errno);
    const int64_t length = ftello(file);
    if (length < 0) return report_short_read(errno);
    if (offset < 0 || offset > length) {
        // Nothing can be read there: the first read fails.
        errno = 0;
        fseeko(file, offset, SEEK_SET);
        return report_short_read(errno);
    }
    const uint64_t available = static_cast<uint64_t>(length - offset);
    if (size == 0) {
        size = available;
    } else if (size > available) {
        std::fprintf(stderr, "checkSz %" PRIu64 " > max %" PRIu64 "\n", size, available);
        return 0;
    }
    const std::unique_ptr<uint8_t[]> piece_buffer(new uint8_t[kReadPiece]);
    const int descriptor = fileno(file);
    uint32_t crc = kStartValue;
    uint64_t done = 0;
    while (done < size) {
        const uint64_t rest = size - done;
        const std::size_t piece = rest < kReadPiece ? static_cast<std::size_t>(rest) : kReadPiece;
        errno = 0;
        const ssize_t got = pread(descriptor, piece_buffer.get(), piece, offset + static_cast<int64_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            fseeko(file, offset + static_cast<int64_t>(done), SEEK_SET);
            return report_short_read(errno);
        }
        crc = crc32(crc, piece_buffer.get(), static_cast<uint64_t>(got));
        done += static_cast<uint64_t>(got);
    }
    fseeko(file, offset + static_cast<int64_t>(done), SEEK_SET);
    return crc;
}

uint32_t calc_img_crc(const char* path, int64_t offset, uint64_t size) {
    file_closer closer{std::fopen(path, "rb")};
    if (closer.file == nullptr) {
        ZRV_LOG_ERR("invalid path for crc32 file: %s\n", path);
        return 0;
    }
    return calc_img_crc(closer.file, offset, size);
}
