// `update read | dump`: chip memory by large memory reads, to a file or the
// console.
#include <cstdio>
#include <vector>

#include "console.h"
#include "download_progress.h"
#include "memory_commands.h"
#include "output_file.h"
#include "text_numbers.h"
#include "update_cli.h"

namespace zrv::cli {

namespace {

// Twice the largest request that next_chunk returns; raising kLargeChunk above this size would let
// a read run past the buffer.
constexpr std::size_t kReadBuffer = 128 * 1024;
constexpr uint64_t kReadChunk = 512;
constexpr uint64_t kLargeChunk = 65536;
constexpr uint64_t kMiddleChunk = 4096;

// Gives the next request size, not above what remains. With dump, 70000 bytes go as 65536, then
// 4096, then 368 when each request is filled; without dump no request exceeds 512.
uint32_t next_chunk(bool dump, uint64_t remaining) {
    if (dump && remaining > kLargeChunk - 1) return kLargeChunk;
    if (dump && remaining > kMiddleChunk - 1) return kMiddleChunk;
    return static_cast<uint32_t>(remaining < kReadChunk ? remaining : kReadChunk);
}

}  // namespace

// Reads list[0], the byte count, and list[1], the address, without a test, so count must be at
// least 2; update_sub_cmd_read_write checks that before calling.
int dump_memory(ZrvUsbRomRW* record, bool dump, char** list, int count) {
    const char* path = count > 2 ? list[2] : nullptr;
    DumpFile out;
    // Falling back to the console here would leave a script believing the
    // dump was saved.
    if (path != nullptr && !out.open(path)) return fail_at(636, "FAil in open file %s\n", path);
    uint64_t remaining = simple_strtoul(strToLower(list[0]).c_str(), nullptr, 0);
    record->address = static_cast<uint32_t>(simple_strtoul(strToLower(list[1]).c_str(), nullptr, 0));
    DownloadProgressInfo progress(static_cast<uint32_t>(remaining), "DUMP");
    std::vector<uint8_t> buffer(kReadBuffer);

    uint32_t moved = 0;
    while (remaining != 0) {
        const uint32_t chunk = next_chunk(dump, remaining);
        record->buffer = buffer.data();
        record->bufferLen = chunk;
        record->pActualLen = &moved;
        // Cleared for each request, so a count left from the previous pass cannot be taken for
        // progress.
        moved = 0;
        // A success that moved nothing would never end the loop.
        if (ZrvUsbReadLargeMem(record) != 0 || moved == 0) return fail_at(654, "read device failed\n");
        if (path != nullptr) {
            const std::size_t written = out.write(buffer.data(), moved);
            if (written < moved) {
                return fail_at(663, "Want to write %dB to path[%s], but only %dB\n",
                               static_cast<int>(chunk), path, static_cast<int>(written));
            }
            progress.update_progress(moved);
        } else {
            _print_memory_view(buffer.data(), moved, record->address);
        }
        // Both steps use the bytes that really moved, not the chunk asked for, so a short read
        // continues where it stopped instead of leaving a gap.
        remaining -= moved;
        record->address += moved;
    }
    // Reached only when everything was read; a file that cannot be finished still makes the
    // command fail.
    if (path != nullptr && !out.finish()) return fail_at(667, "FAil in close file %s\n", path);
    return 0;
}

}  // namespace zrv::cli
