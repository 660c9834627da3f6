// The Android sparse image probe: only the file header is looked at; the
// host never unpacks a sparse image, it names the format to the bootloader.
#include <cstdio>
#include <memory>

#include "UsbRomMedia.h"
#include "Zrvdbglog.h"
#include "simg_format.h"

namespace {

constexpr size_t kProbeBytes = 8192;
constexpr int kOpenErrorSite = 68;

}  // namespace

extern "C" int simg_probe(const unsigned char* data, uint32_t length) {
    if (!zrv_simg::is_sparse_header(data, length)) return 0;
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
