// `update run | rreg`: start code at an address; read registers or memory by
// control transfers.
#include <cstdio>
#include <cstring>
#include <vector>

#include "ZrvDirectRequests.h"
#include "chip_page.h"
#include "console.h"
#include "output_file.h"
#include "record_fields.h"
#include "text_numbers.h"
#include "update_cli.h"

namespace {

using namespace zrv::cli;

// Largest single request, 1 MiB, and also what sizes the one buffer reused for all requests.
constexpr uint32_t kRregChunk = 0x100000;
// The memory view reads whole words: room for the last one.
constexpr std::size_t kViewSlack = 4;

// Base 0 takes the radix from the prefix, and the cast keeps the low 32 bits. The lowered copy is
// a temporary that lives until the full expression ends, long enough for its c_str() pointer.
uint32_t number_word(const char* word) {
    return static_cast<uint32_t>(simple_strtoul(strToLower(word).c_str(), nullptr, 0));
}

// The buffer is pointed at the record's own address field, so it stays valid only as long as the
// record does, and any later write to address changes what it shows.
int run_at(ZrvUsbRomRW* record, char** list) {
    record->address = number_word(list[0]);
    print_info_tag();
    zrv_printf("Run at Addr %x\n", record->address);
    record->buffer = reinterpret_cast<uint8_t*>(&record->address);
    const int result = ZrvUsbRunBinCode(record);
    if (result != 0) std::printf("ERR: Run cmd failed\n");
    return result;
}

// Takes the byte count first and the address second. A count of 0 sends no request and returns 0,
// leaving an empty output if a file was named.
int read_registers(ZrvUsbRomRW* record, char** list, int count) {
    const uint32_t total = number_word(list[0]);
    uint32_t address = number_word(list[1]);
    const char* path = count > 2 ? list[2] : nullptr;
    DumpFile out;
    // Opening the output before the first request means a bad path fails without any register
    // being read.
    if (path != nullptr && !out.open(path)) return fail_at(392, "FAil in open file %s\n", path);
    print_info_tag();
    zrv_printf("Total tansfer size 0x%x\n", total);
    std::vector<char> buffer(kRregChunk + kViewSlack);
    int result = 0;
    // For a total of 0x180000 the chunks are 0x100000 and 0x80000; done never passes total, so the
    // subtraction cannot wrap.
    for (uint32_t done = 0; done < total;) {
        const uint32_t chunk = total - done < kRregChunk ? total - done : kRregChunk;
        result = Zrv_Libusb_Ctrl_RdWr(record->hDevice, address, buffer.data(),
                                      static_cast<int>(chunk), 1, kDirectRequestTimeoutMs);
        // A failed transfer returns its own code unchanged instead of a site result.
        if (result != 0) {
            print_info_tag();
            zrv_printf("ret=%d\n", result);
            return result;
        }
        if (path != nullptr) {
            const std::size_t written = out.write(buffer.data(), chunk);
            if (written < chunk) {
                return fail_at(410, "Want to write %dB to path[%s], but only %dB\n",
                               static_cast<int>(chunk), path, static_cast<int>(written));
            }
        } else {
            // Passing the advancing address keeps the labels continuous: a read from 0x1000 has
            // its second chunk at 0x101000.
            _print_memory_view(buffer.data(), chunk, address);
        }
        done += chunk;
        address += chunk;
    }
    // The close is checked too, since a write error may surface only then.
    if (path != nullptr && !out.finish()) return fail_at(414, "FAil in close file %s\n", path);
    return result;
}

}  // namespace

// Any name other than "run" is handled as rreg.
extern "C" int update_sub_cmd_run_and_rreg(ZrvUsbRomRW* record, const char* name, char** list,
                                           int count) {
    const bool run = std::strcmp(name, "run") == 0;
    // rreg needs its start address as well as the byte count.
    if (count < (run ? 1 : 2)) {
        return fail_at(376, "argc(%d)<2, address for cmd[%s] not assigned\n", count, name);
    }
    RecordScope restore(record);
    return run ? run_at(record, list) : read_registers(record, list, count);
}
