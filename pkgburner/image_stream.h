// The mechanics of installing a resource image from its file with flat
// memory: reading it in order through one reused buffer, decrypting as it
// goes, and staging file items until the image has been checked. Reports
// nothing itself; the installer turns its results into messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "image_mac.h"
#include "image_sign.h"

namespace image_stream {

// Bytes read, decrypted and checked at a time: whole cipher blocks and whole
// item records, small enough to stay in the CPU cache between the steps.
inline constexpr std::size_t kChunkSize = 256 * 1024;

// The chunk buffer for a resource file of `file_size` bytes: kChunkSize, or
// less when the whole file fits (a whole number of item records either way).
std::size_t chunk_size_for(int64_t file_size);

// Receives the image in order: `offset` counts from the start of the image.
using visitor = std::function<void(int64_t offset, const uint8_t* data, std::size_t length)>;

// Reads exactly `length` bytes at `offset`; false on a short read or error.
bool read_at(int fd, uint8_t* data, std::size_t length, int64_t offset);

// Reads bytes 0 .. img_size-1 of the image in the file `fd`: the 64-byte
// header as stored, then the encrypted area decrypted with the image key and
// IV as one chain (fill bytes past img_size are read and decrypted but not
// handed on), `chunk` bytes at a time (a size from chunk_size_for). Stores
// the image CRC over bytes 4 .. img_size-1 in *crc, and feeds the same bytes
// to `mac` when given, and the encrypted area as stored to `signature` when
// given. False when the file delivers less (errno kept).
bool read_pass(int fd, int32_t img_size, std::span<uint8_t> chunk, const visitor& visit, uint32_t* crc,
               image_mac::context* mac = nullptr, image_sign::digests* signature = nullptr);

// File items written into a staging folder inside the unpack folder while
// the image is read, and moved to their own names only once it has been
// checked. Whatever is still staged is removed with the stage. The folder is
// made with the first file item, so an image of Lua modules only costs none.
class file_stage {
public:
    enum class state { ok, open_failed, write_failed };

    // `unpack_dir` ends in "/"; empty when file items are skipped.
    explicit file_stage(std::string unpack_dir);
    ~file_stage();
    file_stage(const file_stage&) = delete;
    file_stage& operator=(const file_stage&) = delete;

    // Creates the empty staged file of item `index`; items are added in
    // ascending order.
    void add(int32_t index);
    // Appends to it; a failure is remembered in its state.
    void append(int32_t index, const uint8_t* data, std::size_t length);
    state state_of(int32_t index);
    // Moves the staged file of item `index` to `target`. False when it cannot
    // be put there (a folder on the way missing, for one).
    bool place(int32_t index, const std::string& target);

private:
    std::string staged_path(int32_t index) const;
    std::vector<std::pair<int32_t, state>>::iterator find(int32_t index);

    std::string unpack_dir_;
    bool folder_tried_ = false;
    std::string folder_;  // empty until made, or when it could not be
    std::vector<std::pair<int32_t, state>> items_;  // in the order added
};

}  // namespace image_stream
