// `update chipinfo` and the chip-family read of the password command.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ZrvDirectRequests.h"
#include "ZrvWire.h"
#include "chip_page.h"
#include "console.h"
#include "update_cli.h"

namespace {

using namespace zrv::cli;

constexpr char kConsoleOutput[] = "-";


// Arguments: page index, output ("-" for the console), nBytes, startOffset.
struct ChipInfoArguments {
    int page_index = 0;
    const char* output = kConsoleOutput;
    int n_bytes = kChipInfoPageSize;
    int start_offset = 0;
};

// Takes the words by position. Each count test keeps the struct's default when a word is absent
// and keeps list from being read past its end. atoi gives 0 for a word that is not a number, so
// such a page index means page 0.
ChipInfoArguments read_arguments(char** list, int count) {
    ChipInfoArguments args;
    if (count > 0) {
        args.page_index = std::atoi(list[0]);
    }
    if (count > 1) {
        args.output = list[1];
    }
    if (count > 2) {
        args.n_bytes = std::atoi(list[2]);
    }
    if (count > 3) {
        args.start_offset = std::atoi(list[3]);
    }
    return args;
}

// Writes the bytes; a failed write or a failed close (the data may only reach
// the disk there) both count as a failed save.
bool save_bytes(const char* path, const char* data, std::size_t length, bool& opened) {
    // Mode "wb" empties an existing file at once, so a later write failure does not leave the old
    // content. `opened` is set before any return, which lets the caller tell an open failure from
    // a save failure.
    std::FILE* file = std::fopen(path, "wb");
    opened = file != nullptr;
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(data, 1, length, file) == length;
    // The close is done before the write result is looked at, so a short write does not leave the
    // file open.
    const bool closed = std::fclose(file) == 0;
    return written && closed;
}

}  // namespace

extern "C" int update_sub_cmd_get_chipinfo(ZrvUsbRomRW* record, char** list, int count) {
    const ChipInfoArguments args = read_arguments(list, count);
    print_info_tag();
    zrv_printf("pageIndex %d, saveFile %s, nBytes %d, startOffset %d\n", args.page_index,
               args.output, args.n_bytes, args.start_offset);

    if (args.n_bytes > kChipInfoPageSize) {
        return fail_at(542, "pageSzMax %d < nBytes %d\n", kChipInfoPageSize, args.n_bytes);
    }
    // The bytes shown or saved must lie inside the page.
    const long long range_end = static_cast<long long>(args.start_offset) + args.n_bytes;
    // The end is summed as long long, so two large int arguments cannot overflow. Offset 60 with 4
    // bytes ends at 64 and passes; offset 60 with 8 bytes ends at 68 and is refused. A count of 0
    // passes too.
    if (args.n_bytes < 0 || args.start_offset < 0 || range_end > kChipInfoPageSize) {
        return fail_at(546, "startOffset %d with nBytes %d is outside the page of %d bytes\n",
                   args.start_offset, args.n_bytes, kChipInfoPageSize);
    }

    char page[kChipInfoBufferSize] = {};
    // The whole page is requested whatever nBytes says; the wanted range is cut out of the buffer
    // afterwards. The result is compared with the full page size, so a short page fails like an
    // error does.
    const int got = Zrv_Libusb_get_chipinfo(record->hDevice, page, kChipInfoPageSize,
                                            args.page_index, kChipInfoTimeoutMs);
    if (got != kChipInfoPageSize) {
        return fail_at(553, "Fail in get chipinfo, want %d, actual %d\n", kChipInfoPageSize, got);
    }

    const char* first = page + args.start_offset;
    if (std::strcmp(args.output, kConsoleOutput) == 0) {
        _print_memory_view(first, static_cast<uint32_t>(args.n_bytes),
                           static_cast<uint32_t>(args.start_offset));
        return 0;
    }
    bool opened = false;
    if (!save_bytes(args.output, first, static_cast<std::size_t>(args.n_bytes), opened)) {
        if (!opened) {
            return fail_at(563, "FAil in open file %s\n", args.output);
        }
        return fail_at(569, "FAil in save file %s\n", args.output);
    }
    return 0;
}

// Writes *family only when the full page arrived. On failure it stays untouched, so the caller
// must check for 0 before using it.
extern "C" int _update_get_chip_family(ZrvUsbRomRW* record, uint32_t* family) {
    uint8_t page[kChipInfoBufferSize] = {};
    const int got =
        Zrv_Libusb_get_chipinfo(record->hDevice, reinterpret_cast<char*>(page), kChipInfoPageSize,
                                kChipFamilyPage, kChipFamilyTimeoutMs);
    if (got != kChipInfoPageSize) {
        return fail_at(469, "Fail in get chipinfo, want %d, actual %d\n", kChipInfoPageSize, got);
    }
    *family = zrv_wire::load_le32(page + kChipFamilyOffset);
    return 0;
}
