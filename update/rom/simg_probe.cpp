// The Android sparse image probe: only the file header is looked at; the
// host never unpacks a sparse image, it names the format to the bootloader.
#include <cstdio>
#include <memory>

#include "UsbRomMedia.h"
#include "ZrvWire.h"
#include "Zrvdbglog.h"

namespace {

constexpr uint32_t kHeaderSize = 28;
constexpr uint32_t kMagic = 0xED26FF3A;
constexpr uint16_t kMajorVersion = 1;
constexpr uint16_t kChunkHeaderSize = 12;
constexpr size_t kProbeBytes = 8192;
constexpr int kOpenErrorSite = 68;

}  // namespace

extern "C" int simg_probe(const unsigned char* data, uint32_t length) {
    if (length < kHeaderSize) return 0;
    if (zrv_wire::load_le32(data) != kMagic || zrv_wire::load_le16(data + 4) != kMajorVersion || zrv_wire::load_le16(data + 8) != kHeaderSize ||
        zrv_wire::load_le16(data + 10) != kChunkHeaderSize)
        return 0;
    zrv_printf("[update]sparse format detected\n");
    return 1;
}

extern "C" int is_file_format_sparse(const char* path) {
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path, "rb"), &std::fclose);
    if (!file) {
        zrv_printf("[update]ERR(L%d):", kOpenErrorSite);
        zrv_printf("Fail to open file in mode rb\n");
        return 0;
    }
    auto head = std::make_unique<unsigned char[]>(kProbeBytes);
    const size_t got = std::fread(head.get(), 1, kProbeBytes, file.get());
    file.reset();
    return simg_probe(head.get(), static_cast<uint32_t>(got));
}
