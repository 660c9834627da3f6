// WriteMediaFile and ReadMediaFile: whole files through media requests, one
// 64 KiB block at a time, so memory stays flat whatever the image size.
#include "media_file.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "UsbRomMedia.h"
#include "download_progress.h"
#include "output_file.h"
#include "ZrvTick.h"
#include "cmd_media.h"
#include "console.h"
#include "text_command.h"
#include "update_cli.h"

namespace {

using namespace zrv::cli;

constexpr uint64_t kMinProgressStep = 0x400000;  // 4 MiB
constexpr uint64_t kMiB = 1048576;
constexpr int kFailed = -1;

using File = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

// When fopen fails the File is empty, and unique_ptr does not call fclose on a null pointer.
File open_file(const char* path, const char* mode) { return File(std::fopen(path, mode), &std::fclose); }

// lstat does not follow links, so a symbolic link does not count as a regular file here.
bool regular_file(const char* path) {
    struct stat info {};
    return lstat(path, &info) == 0 && S_ISREG(info.st_mode);
}

// Asks the open stream rather than the path, so the size belongs to the very file being read; size
// is left untouched on failure.
bool regular_size(std::FILE* file, uint64_t& size) {
    struct stat info {};
    if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    size = static_cast<uint64_t>(info.st_size);
    return true;
}

}  // namespace

namespace zrv::cli {

bool image_file_size(const char* path, uint64_t& size) {
    const File file = open_file(path, "rb");
    return file && regular_size(file.get(), size);
}

}  // namespace zrv::cli

// Returns 0 only when every byte was sent; an empty file sends nothing and also succeeds. Once the
// file is open, the time and size lines are printed after a failure as well, showing how far the
// transfer got.
extern "C" int WriteMediaFile(ZrvUsbRomRW* record, const char* path) {
    const File file = open_file(path, "rb");
    uint64_t size = 0;
    if (!file || !regular_size(file.get(), size)) {
        zrv_printf("Open file %s failed\n", path);
        return kFailed;
    }
    // Up to 400 MiB the 4 MiB floor decides how often progress is shown; above that, one percent
    // of the size does.
    const uint64_t step = size / 100;
    const uint64_t threshold = step > kMinProgressStep ? step : kMinProgressStep;
    const uint32_t start = timeGetTime();
    const auto block = std::make_unique<uint8_t[]>(kMediaBlock);
    RecordScope scope(record);
    uint32_t count = 0;
    uint64_t sent = 0;
    uint64_t remaining = size;
    uint64_t shown = 0;
    uint32_t sequence = 0;
    while (remaining > 0) {
        const auto chunk = static_cast<uint32_t>(remaining < kMediaBlock ? remaining : kMediaBlock);
        if (std::fread(block.get(), 1, chunk, file.get()) != chunk) {
            // The file shrank under us: sending anything else would burn garbage.
            zrv_printf("read of %s failed at 0x%llx\n", path, static_cast<unsigned long long>(sent));
            break;
        }
        record->buffer = block.get();
        record->bufferLen = chunk;
        record->pActualLen = &count;
        // The address carries the block's number, not its byte offset: the third block is sent as
        // 2, although it starts at byte 131072.
        record->address = sequence;
        if (ZrvWriteMedia(record) != 0) {
            zrv_printf("ZrvWriteMedia failed\n");
            break;
        }
        sent += chunk;
        remaining -= chunk;
        ++sequence;
        if (sent == chunk) std::printf("Downloading....\n");
        if (sent - shown >= threshold) {
            const auto percent = static_cast<int>(sent * 100 / size);
            std::printf("[%3d%%/%5uMB]\r", percent, static_cast<unsigned>(sent / kMiB));
            std::fflush(stdout);
            // Remembers the whole-percent mark rather than sent, so block overshoot does not add
            // up. With 1 GiB the first line comes at 10747904 bytes, but shown becomes 10737418,
            // one exact step.
            shown = static_cast<uint64_t>(percent) * step;
        }
    }
    const int result = remaining == 0 ? 0 : kFailed;
    print_info_tag();
    zrv_printf("Cost time %dSec            \n", static_cast<int>((timeGetTime() - start) / 1000));
    print_info_tag();
    zrv_printf("Transfer size 0x%llxB(%lluMB)\n", static_cast<unsigned long long>(sent),
               static_cast<unsigned long long>(sent / kMiB));
    return result;
}

// Requests blocks until size bytes have arrived. A request may deliver less than asked, so the
// loop advances by the count received, not by the chunk. A null path selects the console.
extern "C" int ReadMediaFile(ZrvUsbRomRW* record, const char* path, uint64_t size) {
    DownloadProgressInfo progress(static_cast<int64_t>(size), "Uploading");
    DumpFile file;
    if (path && !file.open(path)) {
        zrv_printf("Open file %s failed\n", path);
        return kFailed;
    }
    const auto block = std::make_unique<uint8_t[]>(kMediaBlock);
    RecordScope scope(record);
    uint32_t count = 0;
    uint64_t remaining = size;
    uint64_t offset = 0;
    bool written = true;
    while (remaining > 0 && written) {
        const auto chunk = static_cast<uint32_t>(remaining < kMediaBlock ? remaining : kMediaBlock);
        // Cleared before each request so that a count left from the previous block cannot pass for
        // new data. A count above chunk is refused below because it would reach past what was
        // requested.
        count = 0;
        record->buffer = block.get();
        record->bufferLen = chunk;
        record->pActualLen = &count;
        // A success that moved nothing would repeat for ever: it counts as a failure.
        if (ZrvReadMedia(record) != 0 || count == 0 || count > chunk) {
            zrv_printf("ZrvReadMedia failed\n");
            break;
        }
        if (path) {
            written = file.write(block.get(), count) == count;
            if (!written) zrv_printf("write to %s failed\n", path);
            progress.update_progress(count);
        } else {
            // Rows are labelled with the offset within the upload, not a device address; the label
            // keeps only the low 32 bits.
            _print_memory_view(block.get(), count, static_cast<uint32_t>(offset));
        }
        remaining -= count;
        offset += count;
    }
    // The console has no file to finish or discard, so completeness alone decides the result.
    if (!path) return remaining == 0 ? 0 : kFailed;
    // Success needs both the full byte count and a clean finish; failing either leads to the
    // discard below.
    if (remaining == 0 && file.finish()) return 0;
    // What arrived is not the whole image: leave nothing that could pass for it.
    file.discard();
    // The user is told whether the partial file is gone or an older file was overwritten. Outputs
    // such as /dev/null are not regular files and get no message.
    if (file.removed()) {
        zrv_printf("incomplete %s removed\n", path);
    } else if (regular_file(path)) {
        zrv_printf("%s was there before this run and now holds an incomplete upload\n", path);
    }
    return kFailed;
}
