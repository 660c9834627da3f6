// `update write | cwr | read | dump | wreg | write2 | boot`: files and chip
// memory, by large memory requests or by control transfers.
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "UsbRomDll.h"
#include "ZrvDirectRequests.h"
#include "ZrvWire.h"
#include "chip_page.h"
#include "console.h"
#include "memory_commands.h"
#include "record_fields.h"
#include "text_numbers.h"
#include "update_cli.h"

namespace {

using namespace zrv::cli;

constexpr int kMinArguments = 2;
// 598 printed, and this positive result: the tool's documented value.
constexpr int kTooFewArguments = 599;
// Printed as a plain line, without a site: the tool's documented value.
constexpr int kDeviceWriteFailed = -751;

constexpr uint32_t kWriteChunk = 65536;  // one large memory write request
constexpr uint32_t kCwrChunk = 64;       // one control transfer
// The data area starts this far into the buffer, leaving room in front of it
// for the 4-byte target address of a control write.
constexpr std::size_t kDataOffset = 8;
constexpr uint32_t kAddressSize = 4;
constexpr uint64_t kAddressSpace = uint64_t{1} << 32;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

int write_register(ZrvUsbRomRW* record, char** list) {
    const uint64_t value = simple_strtoul(list[0], nullptr, 16);
    uint8_t bytes[kAddressSize];
    zrv_wire::store_le32(bytes, static_cast<uint32_t>(value));
    record->buffer = bytes;
    record->bufferLen = sizeof bytes;
    const int result = Zrv_Libusb_Ctrl_RdWr(record->hDevice, record->address,
                                            reinterpret_cast<char*>(bytes), sizeof bytes, 0,
                                            kDirectRequestTimeoutMs);
    if (result != 0) {
        report_at(617, "write register failed\n");  // the request's own result goes back
    } else {
        print_info_tag();
        zrv_printf("operate finished!\n");
    }
    return result;
}

// Bytes to send from a file of `size` bytes (-1 when it has no size, such as
// a pipe) given the byte count and offset of the command line; a negative
// result is a failure already reported.
long long bytes_to_send(const char* path, long long size, int32_t byte_count, int32_t offset) {
    if (byte_count < 0 || offset < 0) {
        return fail_at(711, "nBytes(%d) or fileOffset(%d) invalid\n", byte_count, offset);
    }
    if (size < 0) {
        if (byte_count == 0) return fail_at(709, "cannot tell the size of %s\n", path);
        return byte_count;
    }
    if (offset > size) {
        return fail_at(713, "fileOffset(%d) is beyond the end of %s (%lld bytes)\n", offset, path,
                       size);
    }
    // A file shorter than the count sends what it holds from the offset on.
    const long long available = size - offset;
    if (byte_count == 0 && available > INT32_MAX) {
        return fail_at(715, "%s holds %lld bytes from fileOffset(%d), more than one command sends\n",
                       path, available, offset);
    }
    return byte_count == 0 || byte_count > available ? available : byte_count;
}

int load_file(ZrvUsbRomRW* record, bool control_write, char** list, int count) {
    const char* path = list[0];
    File file(std::fopen(path, "rb"));
    if (!file) return fail_at(704, "ERR: can not open the %s file\n", path);
    const auto byte_count =
        static_cast<int32_t>(count > 2 ? simple_strtoul(list[2], nullptr, 0) : 0);
    const auto offset = static_cast<int32_t>(count > 3 ? simple_strtoul(list[3], nullptr, 0) : 0);
    struct stat info {};
    const long long size =
        fstat(fileno(file.get()), &info) == 0 && S_ISREG(info.st_mode) ? info.st_size : -1;
    const long long to_send = bytes_to_send(path, size, byte_count, offset);
    if (to_send < 0) return static_cast<int>(to_send);
    // The running address is 32 bits: past the top it would wrap to 0 and
    // overwrite the start of memory.
    if (record->address + static_cast<uint64_t>(to_send) > kAddressSpace) {
        return fail_at(717, "memAddress(0x%x) + nBytes(0x%llx) passes the end of the 32-bit address space\n",
                       record->address, to_send);
    }
    if (offset > 0 && std::fseek(file.get(), offset, SEEK_SET) != 0) {
        return fail_at(721, "FAil in seek to %d in %s\n", offset, path);
    }

    const uint32_t max_chunk = control_write ? kCwrChunk : kWriteChunk;
    std::vector<uint8_t> buffer(kWriteChunk + kDataOffset);
    uint8_t* data = buffer.data() + kDataOffset;
    uint32_t moved = 0;
    auto remaining = static_cast<uint32_t>(to_send);
    uint32_t total = 0;
    while (remaining != 0) {
        uint32_t chunk = remaining < max_chunk ? remaining : max_chunk;
        const std::size_t got = std::fread(data, 1, chunk, file.get());
        if (got < chunk) {
            if (std::ferror(file.get())) return fail_at(735, "FAil in read file %s\n", path);
            // A file of known size that ends early changed after it was
            // measured: what it holds now is not what was asked for.
            if (size >= 0) {
                return fail_at(737, "%s ended 0x%x bytes early: it changed while being sent\n", path,
                               static_cast<unsigned>(remaining - got));
            }
            // A pipe holds less than the count: send what came.
            if (got == 0) break;
            chunk = static_cast<uint32_t>(got);
            remaining = chunk;
        }
        int result = 0;
        if (control_write) {
            zrv_wire::store_le32(data - kAddressSize, record->address);
            record->buffer = data - kAddressSize;
            record->bufferLen = chunk + kAddressSize;
            result = ZrvUsbCtrlWr(record);
        } else {
            record->buffer = data;
            record->bufferLen = chunk;
            record->pActualLen = &moved;
            result = ZrvUsbWriteLargeMem(record);
        }
        if (result != 0) {
            std::printf("ERR: write data to device failed\n");
            return kDeviceWriteFailed;
        }
        remaining -= chunk;
        record->address += chunk;
        total += chunk;
        std::printf("..");
    }
    std::printf("\nTransfer Complete! total size is %d Bytes\n", static_cast<int>(total));
    return 0;
}

}  // namespace

extern "C" int update_sub_cmd_read_write(ZrvUsbRomRW* record, const char* name, char** list,
                                         int count) {
    if (count < kMinArguments) {
        report_at(598, "cmd[%s] must at least %d parameters, but only %d\n", name, kMinArguments,
                  count);
        return kTooFewArguments;
    }
    RecordScope restore(record);
    record->address = static_cast<uint32_t>(simple_strtoul(strToLower(list[1]).c_str(), nullptr, 0));
    if (std::strcmp(name, "wreg") == 0) return write_register(record, list);
    if (std::strcmp(name, "read") == 0 || std::strcmp(name, "dump") == 0) {
        return dump_memory(record, std::strcmp(name, "dump") == 0, list, count);
    }
    if (std::strcmp(name, "write") == 0 || std::strcmp(name, "cwr") == 0) {
        return load_file(record, std::strcmp(name, "cwr") == 0, list, count);
    }
    return 0;  // write2, boot: accepted, nothing to do
}
