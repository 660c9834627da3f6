// Fuzz entry for the Android sparse image probe. The input is the start of an
// image file: simg_probe gets an exact-size copy of it, and
// is_file_format_sparse reads the same bytes from a file (an in-memory one),
// so its read of the first 8 KiB is covered too. Both must agree with the
// header fields the probe requires.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "UsbRomMedia.h"
#include "ZrvWire.h"
#include "exact_copy.h"
#include "fuzz_check.h"

namespace {

constexpr std::size_t kMaxInput = 1u << 16;
constexpr std::size_t kHeaderSize = 28;

bool is_sparse_header(const uint8_t* data, std::size_t size) {
    return size >= kHeaderSize && zrv_wire::load_le32(data) == 0xED26FF3A &&
           zrv_wire::load_le16(data + 4) == 1 && zrv_wire::load_le16(data + 8) == 28 &&
           zrv_wire::load_le16(data + 10) == 12;
}

int probe_file(const uint8_t* data, std::size_t size) {
    const int fd = memfd_create("sparse-probe", MFD_CLOEXEC);
    fuzz::Require(fd >= 0, "an in-memory file");
    for (std::size_t done = 0; done < size;) {
        const ssize_t wrote = write(fd, data + done, size - done);
        fuzz::Require(wrote > 0, "the in-memory file takes the input");
        done += static_cast<std::size_t>(wrote);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int result = is_file_format_sparse(path.c_str());
    close(fd);
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) return 0;
    const int expected = is_sparse_header(data, size) ? 1 : 0;
    const auto exact = fuzz::ExactCopy(data, size);
    fuzz::Require(simg_probe(exact.get(), static_cast<uint32_t>(size)) == expected,
                  "the probe answers by the header fields");
    fuzz::Require(probe_file(data, size) == expected, "the file probe answers as the bytes do");
    return 0;
}
