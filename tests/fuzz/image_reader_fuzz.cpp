// Fuzz entry for the resource image reader. The first input byte picks how the
// rest is used:
//   even: as the stored image, exactly as read from a file;
//   odd:  as a decrypted image, sealed first (CRC stored, encrypted with the
//         fuzz key) when its img_size allows, so the item checks behind the
//         CRC are reached.
// Lua items are not compiled (no Lua state): the Lua compiler and its loader
// of precompiled chunks are not ours to fuzz. File items are not written.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "exact_copy.h"
#include "flow_key.h"
#include "res_image.h"
#include "zrv_load_lua_flow.h"

namespace {

// Key of the fuzz corpus: the AES key of SP 800-38A with a counting IV.
constexpr uint8_t kFuzzKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                  0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
constexpr uint8_t kFuzzIv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20)) return 0;
    std::memcpy(keyCbc, kFuzzKey, sizeof keyCbc);
    std::memcpy(iv, kFuzzIv, sizeof iv);
    const bool seal_first = (data[0] & 1) != 0;
    std::vector<uint8_t> buffer(data + 1, data + size);
    if (seal_first && buffer.size() >= static_cast<size_t>(res_image::kHeaderSize)) {
        const int32_t img_size = res_image::read_header(buffer.data()).img_size;
        if (img_size >= res_image::kHeaderSize && static_cast<size_t>(img_size) <= buffer.size()) {
            res_image::seal(buffer, keyCbc, iv);
        }
    }
    // Any read past the image is caught.
    const auto exact = fuzz::ExactCopy(buffer.data(), buffer.size());
    lua_item_decrypt_and_load(exact.get(), static_cast<int32_t>(buffer.size()), nullptr, nullptr);
    return 0;
}
