// mwrite and partition: an image announced to the bootloader with a text
// command, streamed block by block, closed with a status command and an
// optional verify command.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "UsbRomMedia.h"
#include "cmd_media.h"
#include "console.h"
#include "media_file.h"
#include "status_reply.h"
#include "text_command.h"
#include "update_cli.h"

namespace {

using namespace zrv::cli;

constexpr int kMwriteFailed = -236;
constexpr int kEmptyImage = -259;
constexpr int kStatusUnread = -295;
constexpr int kStreamFailed = -309;
constexpr int kVerifyFailed = -349;
constexpr int kVerifyTooLongSite = 344;

// Its 7 characters, without the NUL that sizeof also counts, come off the text limit to give the
// room left for the verify text.
constexpr char kVerifyPrefix[] = "verify ";
// The verify text shares the 64 sent bytes with its prefix and a final NUL.
constexpr size_t kVerifyMaxBytes = kTextCommandMax - (sizeof kVerifyPrefix - 1);
constexpr useconds_t kStatusRetryPauseUs = 1'000'000;

enum Item { kFile = 0, kMedia, kTarget, kType, kVerifyFile };

int report_open_failure(const char* path, int result) {
    zrv_printf("Open file %s failed\n", path);
    return result;
}

// The verify file's bytes, read before anything is sent so that a missing or
// oversized file stops the command before the partition is touched.
int read_verify_file(const char* path, std::string& bytes) {
    // Closes the file on each return below; unique_ptr does not call the deleter for a null
    // pointer, so a failed open needs no extra care.
    const std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path, "rb"), &std::fclose);
    if (!file) return report_open_failure(path, kMwriteFailed);
    // One byte larger than allowed: filling it proves the file is too long without asking for its
    // size.
    char buffer[kVerifyMaxBytes + 1];
    const size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
    if (got > kVerifyMaxBytes) {
        return fail_at(kVerifyTooLongSite, "verify file %s is longer than %d bytes, the most the verify command carries\n",
                       path, static_cast<int>(kVerifyMaxBytes));
    }
    bytes.assign(buffer, got);
    return 0;
}

}  // namespace

// Reads list[0] to list[3] without a test, so the caller must supply four entries; count only
// decides whether a verify file follows.
extern "C" int do_cmd_mwrtie(char** list, int count, ZrvUsbRomRW* record) {
    const char* path = list[kFile];
    uint64_t size = 0;
    if (!image_file_size(path, size)) return report_open_failure(path, kMwriteFailed);
    std::printf("file size is 0x%llx\n", static_cast<unsigned long long>(size));
    if (size == 0) {
        zrv_printf("file size 0!!\n");
        return kEmptyImage;
    }
    std::string verify;
    if (count > kVerifyFile) {
        if (const int refused = read_verify_file(list[kVerifyFile], verify)) return refused;
    }

    RecordScope scope(record);
    TextCommand command;
    // A 1 MiB image for the store partition boot gives "download store boot normal 0x100000".
    if (!command.Format("download %s %s %s 0x%lX", list[kMedia], list[kTarget], list[kType],
                        static_cast<unsigned long>(size)))
        return command.ReportTooLong();
    if (command.SendTpl(record) != 0) return kMwriteFailed;

    uint8_t status[kTextCommandBuffer] = {};
    record->buffer = status;
    record->bufferLen = kTextStatusLength;
    if (ZrvUsbReadStatus(record) != 0) {
        usleep(kStatusRetryPauseUs);
        zrv_printf("Read status failed\n");
        return kStatusUnread;
    }
    // A successful read only means that a reply came. Whether the download was accepted is in its
    // text, so this must be checked before data is streamed.
    if (!status_reply_succeeded(status)) {
        return fail_at(301, "cmdret=[%s]\n", status_reply_text(status).c_str());
    }

    // The device was told the size measured at the start, so the file must not change until this
    // returns.
    if (WriteMediaFile(record, path) != 0) {
        zrv_printf("ERR:write data to media failed\n");
        return kStreamFailed;
    }

    command.Set("download get_status");
    if (command.SendBulk(record) != 0) {
        return fail_at(322, "ZrvUsbBulkCmd failed!\n");
    }

    if (count > kVerifyFile) {
        // Fits without a length check, because read_verify_file has already limited the text to
        // what the prefix leaves free.
        command.Set(kVerifyPrefix + verify);
        if (command.SendBulk(record) != 0) {
            zrv_printf("ERR: ZrvUsbBulkCmd failed!\n");
            return kVerifyFailed;
        }
    }
    print_info_tag();
    zrv_printf("mwrite success\n");
    return 0;
}

namespace zrv::cli {

int partition_command(ZrvUsbRomRW* record, char** list, int count) {
    enum { kPartition = 0, kImage, kGivenType, kGivenVerify };
    // Arrays rather than literals, because the list takes char* and a string literal is const.
    char store[] = "store";
    char normal[] = "normal";
    char sparse[] = "sparse";
    char* type = count > kGivenType ? list[kGivenType]
                 : is_file_format_sparse(list[kImage]) ? sparse
                                                        : normal;
    char* items[5] = {list[kImage], store, list[kPartition], type, nullptr};
    int items_count = 4;
    // Raises the count from 4 to 5, which is what makes do_cmd_mwrtie read and send the verify
    // text.
    if (count > kGivenVerify) items[items_count++] = list[kGivenVerify];
    return do_cmd_mwrtie(items, items_count, record);
}

}  // namespace zrv::cli
