/*
 * Turns BL2's request blocks into data sent from the image file. A round goes from request_next
 * through read_request_block to parse_request_block, and for a download on to serve_request, which
 * expects the file to stand at the wanted offset already. Failures go through fail_at with site
 * numbers that the caller may supply, so different callers can share this code and still return
 * distinct codes. No state is kept here between calls: link, file and buffer are passed in.
 */
#include "ZrvBl2Exchange.h"

#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "ZrvBlockSum.h"
#include "ZrvWire.h"
#include "Zrvdbglog.h"

namespace zrv_bl2 {

namespace {

using zrv_wire::load_le32;
using zrv_wire::store_le32;
namespace trailer = zrv_wire::trailer;
namespace fields = zrv_wire::bl2_request;

constexpr uint16_t kTrailerIndex = trailer::kSize - 1;  // wIndex announcing the trailer

constexpr uint8_t kFlagUnsupported = 0x80;
constexpr uint8_t kFlagNoChecksum = 0x01;
constexpr uint8_t kTypeRequest = 0;
constexpr uint8_t kTypeEnd = 1;

// The flags count only for requestType 0. Type 0 with flags 0x80 is unsupported, type 1 with the
// same flags is still the end, and type 2 is an error.
int classify(const RequestBlock& block) {
    if (block.requestType == kTypeRequest) {
        return (block.flags & kFlagUnsupported) ? BL2_CMD_UNSUPPORTED : BL2_CMD_DOWNLOAD;
    }
    return block.requestType == kTypeEnd ? BL2_CMD_END : BL2_CMD_ERROR;
}

// The request must name bytes the file holds, and the file must stand at its
// offset: a device's word alone never makes us read past the image. A file
// that is not a regular one (a block device) has no size to check; its
// reads then tell.
bool request_in_file(FILE* file, const ZrvBl2Cmd_Download& request) {
    const off_t position = ftello(file);
    // seek_to_request drops the result of its seek; a seek that left the file elsewhere is noticed
    // here.
    if (position < 0 || static_cast<uint64_t>(position) != request.offset) return false;
    struct stat info {};
    if (fstat(fileno(file), &info) != 0) return false;
    if (!S_ISREG(info.st_mode)) return true;
    // Added in 64 bits: offset 0xFFFFFFFF with dataSize 2 would wrap to 1 in 32 bits and pass as
    // inside the file.
    return static_cast<uint64_t>(request.offset) + request.dataSize <=
           static_cast<uint64_t>(info.st_size);
}

// A control request without a data stage; the two 16-bit fields carry all it says. A negative
// result means failure.
int announce(usb_dev_handle* handle, uint16_t value, uint16_t index, int timeout_ms) {
    return usb_control_msg(handle, kRequestTypeOut, kRequestAnnounce, value, index, nullptr, 0,
                           timeout_ms);
}

}  // namespace

// Fields are loaded one by one from their offsets as little-endian values, so neither host byte
// order nor struct padding matters. The added terminator lets print_request_block print the tag
// with %s.
RequestBlock decode_request_block(const uint8_t* bytes) {
    RequestBlock block{};
    memcpy(block.tag, bytes + fields::kTag, fields::kTagSize);
    block.tag[fields::kTagSize] = '\0';
    block.seq = load_le32(bytes + fields::kSeq);
    block.dataSize = load_le32(bytes + fields::kDataSize);
    block.offset = load_le32(bytes + fields::kOffset);
    block.flags = bytes[fields::kFlags];
    block.requestType = bytes[fields::kRequestType];
    return block;
}

ParsedRequest parse_request_block(const uint8_t* bytes) {
    ParsedRequest parsed{};
    parsed.block = decode_request_block(bytes);
    parsed.cmd = classify(parsed.block);
    if (parsed.cmd == BL2_CMD_DOWNLOAD) {
        parsed.download.offset = parsed.block.offset;
        parsed.download.dataSize = parsed.block.dataSize;
        parsed.download.seq = parsed.block.seq;
        // The flag bit has the opposite sense: set means no checksum, so flags 0x01 give 0 and
        // flags 0x00 give 1.
        parsed.download.needChecksum = (parsed.block.flags & kFlagNoChecksum) ? 0 : 1;
    }
    return parsed;
}

int request_next(usb_dev_handle* handle, int timeout_ms) {
    return usb_control_msg(handle, kRequestTypeOut, kRequestNext, kRequestBlockBytes, 0, nullptr, 0,
                           timeout_ms);
}

// The buffer must hold kRequestBlockBytes. It is cleared first so that a short read leaves zeros
// rather than old bytes; the result is the byte count or a negative error, for the caller to
// compare.
int read_request_block(usb_dev_handle* handle, uint8_t* bytes, int timeout_ms) {
    memset(bytes, 0, kRequestBlockBytes);
    return usb_bulk_read(handle, kEndpointIn, reinterpret_cast<char*>(bytes), kRequestBlockBytes,
                         timeout_ms);
}

void print_request_block(const RequestBlock& block, int request_type) {
    zrv_printf("[LUSB][%s]dataSize=%u, offset=%u, seq %d\n", block.tag, block.dataSize,
               block.offset, static_cast<int>(block.seq));
    zrv_printf("[LUSB]requestType=%d\n", request_type);
}

// Prints the message and returns the code for the site, so callers can fail in one statement; site
// 1194 gives -1195.
int fail_at(int site, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    zrv_vprint_site("[LUSB]", site, format, arguments);
    va_end(arguments);
    return site_result(site);
}

void report_at(int site, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    zrv_vprint_site("[LUSB]", site, format, arguments);
    va_end(arguments);
}

// On success image owns the open file and closes it when it goes out of scope; on failure it holds
// none.
int open_image(int argc, const char** argv, int path_site, int open_site, ImageFile& image) {
    if (argc <= 0 || argv == nullptr || argv[0] == nullptr) {
        return fail_at(path_site, "need fip image path\n");
    }
    image.reset(fopen(argv[0], "rb"));
    if (!image) return fail_at(open_site, "Fail in open file(%s)\n", argv[0]);
    return 0;
}

void seek_to_request(FILE* file, uint32_t offset) {
    (void)fseeko(file, static_cast<off_t>(offset), SEEK_SET);
}

// The buffer must hold a full data block, and the trailer is built in it too. A request of 150000
// bytes goes out as 65536, 65536 and 18928; one of 0 bytes skips the loop and gets only a trailer
// with sum 0.
int serve_request(usb_dev_handle* handle, FILE* file, char* buffer,
                  const ZrvBl2Cmd_Download& request, int timeout_ms, const ServeSites& sites) {
    // Checked once before the loop, since fread moves the file on and the position would no longer
    // equal the request's offset at the second block.
    const bool in_file = request_in_file(file, request);
    // 64-bit counts: a size near 4 GiB must not wrap into "nothing to send".
    uint64_t remaining = request.dataSize;
    uint64_t position = 0;
    uint32_t sum = 0;
    while (remaining > 0) {
        const uint32_t length =
            static_cast<uint32_t>(std::min<uint64_t>(remaining, kDataBlockBytes));
        // The position counts from the start of this request, not of the file. The length is sent
        // less one because 65536 does not fit in 16 bits, but 65535 does.
        int result = announce(handle, static_cast<uint16_t>(position / kPositionUnit),
                              static_cast<uint16_t>(length - 1), timeout_ms);
        if (result < 0) {
            return fail_at(sites.announce_block, "Fail in cmd4, ret %d\n", result);
        }
        // Reading one element of length bytes makes a partial read return 0, so a file that ends
        // early is a failure.
        if (!in_file || fread(buffer, length, 1, file) != 1) {
            return fail_at(sites.read_file, "Fail in read file at offset 0x%lx\n",
                           static_cast<unsigned long>(request.offset + position));
        }
        result =
            usb_bulk_write(handle, kEndpointOut, buffer, static_cast<int>(length), kTimeoutBulkMs);
        if (result != static_cast<int>(length)) {
            return fail_at(sites.send_block, "Fail in down data, want %d, but %d\n",
                           static_cast<int>(length), result);
        }
        result = _Zrv_Libusb_bl2_csw(handle, false, false, nullptr);
        if (result != 0) {
            return fail_at(sites.block_verdict, "Fail get csw transfer, ret %d\n", result);
        }
        // Added before the next pass overwrites the buffer. The total is the sum of the per-block
        // sums, modulo 2^32.
        if (request.needChecksum == 1) sum += checksum_64K(buffer, static_cast<int>(length));
        position += length;
        remaining -= length;
    }

    int result = announce(handle, static_cast<uint16_t>(request.offset / kPositionUnit),
                          kTrailerIndex, timeout_ms);
    if (result < 0) {
        return fail_at(sites.announce_trailer, "Fail in cmd4, ret %d\n", result);
    }
    // Bytes past the fields carry nothing: sent as zeros, not as stale image bytes.
    uint8_t* block = reinterpret_cast<uint8_t*>(buffer);
    memset(block, 0, trailer::kSize);
    memcpy(block + trailer::kMagic, trailer::kMagicText, sizeof trailer::kMagicText);
    store_le32(block + trailer::kSeq, request.seq);
    store_le32(block + trailer::kChecksum, sum);
    result = usb_bulk_write(handle, kEndpointOut, buffer, trailer::kSize, kTimeoutBulkMs);
    if (result != static_cast<int>(trailer::kSize)) {
        return fail_at(sites.send_trailer, "Fail in csw, ret =%d\n", result);
    }
    zrv_printf("[LUSB]before wait sum\n");
    // The result is 0 only for "OKAY", so a status word that did not arrive is also printed as
    // FAIL.
    const bool okay = _Zrv_Libusb_bl2_csw(handle, false, false, nullptr) == 0;
    // BL2's verdict on the checksum is reported, not acted upon: it asks again if it must.
    zrv_printf("[LUSB]check sum %s\n", okay ? "OKAY" : "FAIL");
    return 0;
}

}  // namespace zrv_bl2
