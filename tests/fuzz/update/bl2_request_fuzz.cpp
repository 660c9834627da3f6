// Fuzz entry for BL2's request block, the 512 bytes BL2 sends on bulk IN for
// every request. The input is the block (a shorter input is zero-filled, as
// the read's buffer is; a longer one is cut). The parser reads an exact-size
// copy; its result is checked against the block's fields, and the printing of
// the block (tag, sizes, type) runs as both the boot and the test print it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ZrvBl2.h"
#include "ZrvBl2Exchange.h"
#include "ZrvWire.h"
#include "exact_copy.h"
#include "fuzz_check.h"

namespace {

using fuzz::Require;
namespace fields = zrv_wire::bl2_request;

void check(const zrv_bl2::ParsedRequest& parsed, const uint8_t* block) {
    const std::size_t tag_length = strnlen(parsed.block.tag, sizeof parsed.block.tag);
    Require(tag_length <= fields::kTagSize, "the tag ends inside its record");
    Require(std::memcmp(parsed.block.tag, block, tag_length) == 0 &&
                (tag_length == fields::kTagSize || block[tag_length] == 0),
            "the tag is the block's first bytes up to a zero");

    const uint8_t type = block[fields::kRequestType];
    const uint8_t flags = block[fields::kFlags];
    const int expected = type == 0   ? ((flags & 0x80) ? BL2_CMD_UNSUPPORTED : BL2_CMD_DOWNLOAD)
                         : type == 1 ? BL2_CMD_END
                                     : BL2_CMD_ERROR;
    Require(parsed.cmd == expected, "the kind follows requestType and flags");

    const ZrvBl2Cmd_Download& download = parsed.download;
    if (parsed.cmd != BL2_CMD_DOWNLOAD) {
        Require(download.offset == 0 && download.dataSize == 0 && download.seq == 0 &&
                    download.needChecksum == 0,
                "only a data request carries a download");
        return;
    }
    Require(download.seq == zrv_wire::load_le32(block + fields::kSeq) &&
                download.dataSize == zrv_wire::load_le32(block + fields::kDataSize) &&
                download.offset == zrv_wire::load_le32(block + fields::kOffset),
            "a download carries the block's numbers");
    Require(download.needChecksum == ((flags & 0x01) ? 0u : 1u), "flags bit 0 drops the checksum");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> block(fields::kSize, 0);
    std::memcpy(block.data(), data, size < block.size() ? size : block.size());
    const auto exact = fuzz::ExactCopy(block.data(), block.size());
    const zrv_bl2::ParsedRequest parsed = zrv_bl2::parse_request_block(exact.get());
    check(parsed, block.data());
    zrv_bl2::print_request_block(parsed.block, parsed.block.requestType);
    zrv_bl2::print_request_block(parsed.block, static_cast<int8_t>(parsed.block.requestType));
    return 0;
}
