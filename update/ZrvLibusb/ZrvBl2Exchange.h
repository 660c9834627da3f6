// Pieces of BL2's download conversation shared by the boot (which serves
// every request) and the test (which serves one): the wire constants, the
// request block, and serving the bytes of one data request.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <usb.h>

#include <memory>

#include "ZrvBl2.h"
#include "ZrvWire.h"

namespace zrv_bl2 {

// Control requests, host to device, no data stage.
inline constexpr int kRequestTypeOut = 0x40;
inline constexpr int kRequestNext = 0x50;      // "start cmd": send the next request block
inline constexpr int kRequestAnnounce = 0x60;  // "cmd4": the next bulk OUT transfer follows

inline constexpr int kEndpointIn = 0x81;
inline constexpr int kEndpointOut = 0x02;

inline constexpr int kRequestBlockBytes = static_cast<int>(zrv_wire::bl2_request::kSize);
inline constexpr int kStatusWordBytes = 16;
inline constexpr uint32_t kDataBlockBytes = 65536;  // largest data block
inline constexpr uint32_t kPositionUnit = 512;      // wValue of an announcement counts these

inline constexpr int kTimeoutBulkMs = 30000;

// The fields of a request block that the host reads.
struct RequestBlock {
    char tag[zrv_wire::bl2_request::kTagSize + 1];  // the tag bytes, ended at the first zero
    uint32_t seq;
    uint32_t dataSize;
    uint32_t offset;
    uint8_t flags;
    uint8_t requestType;
};

RequestBlock decode_request_block(const uint8_t* bytes);

// A request block as the boot reads it: its kind (BL2_CMD_...) and, for a
// data request, what to serve (zero otherwise).
struct ParsedRequest {
    RequestBlock block;
    int cmd;
    ZrvBl2Cmd_Download download;
};
// `bytes`: the 512 bytes of the block.
ParsedRequest parse_request_block(const uint8_t* bytes);

// Asks BL2 for its next request block (0x50, wValue 512): libusb's result.
int request_next(usb_dev_handle* handle, int timeout_ms);
// Reads the 512-byte request block into `bytes`: libusb's result.
int read_request_block(usb_dev_handle* handle, uint8_t* bytes, int timeout_ms);
// "[LUSB][tag]dataSize=..., offset=..., seq ..." and "[LUSB]requestType=...".
void print_request_block(const RequestBlock& block, int request_type);

// Failure sites of the conversation: "[LUSB]ERR(L<site>):" and the message;
// site N returns -(N + 1). report_at only prints, for the sites whose caller
// returns a code of its own.
constexpr int site_result(int site) { return -(site + 1); }
int fail_at(int site, const char* format, ...) __attribute__((format(printf, 2, 3)));
void report_at(int site, const char* format, ...) __attribute__((format(printf, 2, 3)));

struct FileCloser {
    void operator()(FILE* file) const { fclose(file); }
};
using ImageFile = std::unique_ptr<FILE, FileCloser>;

// Opens the FIP image argv[0] for reading into `image`. 0, or -(path_site + 1)
// when there is no path, -(open_site + 1) when it cannot be opened (both with
// their messages).
int open_image(int argc, const char** argv, int path_site, int open_site, ImageFile& image);

// Puts the file at the request's offset (taken as unsigned). A failed seek
// shows up when the request is served: nothing is read from a wrong place.
void seek_to_request(FILE* file, uint32_t offset);

// Failure sites (printed numbers) of serving one request; each returns
// -(number + 1). The boot and the test number them differently.
struct ServeSites {
    int announce_block;
    int read_file;
    int send_block;
    int block_verdict;
    int announce_trailer;
    int send_trailer;
};

// Sends the request's bytes from `file` (positioned at its offset) in blocks
// of at most 64 KiB through `buffer`, each announced with 0x60 (timeout
// `timeout_ms`) and answered by BL2, then the trailer with the sum of the
// blocks (0 unless needChecksum), and reads BL2's verdict on it. 0 or the
// failing site's code.
int serve_request(usb_dev_handle* handle, FILE* file, char* buffer,
                  const ZrvBl2Cmd_Download& request, int timeout_ms, const ServeSites& sites);

}  // namespace zrv_bl2
