// Streaming reads of the resource image and the staging of its file items.
#include "image_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "aes.h"
#include "crc32.h"
#include "flow_key.h"
#include "res_image.h"

namespace image_stream {

namespace {

using namespace res_image;

// Wipes the cipher context on every way out.
struct wiped_ctx {
    AES_ctx ctx;
    ~wiped_ctx() { flow_key_wipe(&ctx, sizeof ctx); }
};

// The staging folder's name is longer than any item name can be, so no item
// can name it or anything inside it.
constexpr char kStagePrefix[] = ".pkgburner-items-being-checked.";

}  // namespace

bool read_at(int fd, uint8_t* data, std::size_t length, int64_t offset) {
    while (length > 0) {
        const ssize_t got = pread(fd, data, length, offset);
        // An interrupted read is tried again; a return of 0 is the end of the file and fails below
        // without setting errno.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        data += got;
        length -= static_cast<std::size_t>(got);
        offset += got;
    }
    return true;
}

std::size_t chunk_size_for(int64_t file_size) {
    // A small image needs no more (nor a mapping of its own from malloc).
    const int64_t records = (std::max<int64_t>(file_size, 0) + kItemSize - 1) / kItemSize * kItemSize;
    // A 100-byte file gets 128 bytes and an empty one 64, never zero, which would keep read_pass
    // from advancing. 300000 bytes round up to 300032 and are held to kChunkSize.
    return records < static_cast<int64_t>(kChunkSize) ? static_cast<std::size_t>(std::max<int64_t>(records, kItemSize))
                                                      : kChunkSize;
}

bool read_pass(int fd, int32_t img_size, std::span<uint8_t> chunk, const visitor& visit, uint32_t* crc,
               image_mac::context* mac, image_sign::digests* signature) {
    uint8_t header[kHeaderSize];
    if (!read_at(fd, header, sizeof header, 0)) return false;
    uint32_t register_value = crc32(0xFFFFFFFFu, header + kCrcCoveredFrom, kHeaderSize - kCrcCoveredFrom);
    if (mac != nullptr) mac->feed(0, header, sizeof header);
    // The visitor gets bytes before the CRC, MAC or signature can be judged, so whatever it does
    // with them must be reversible until the pass is over.
    visit(0, header, sizeof header);

    wiped_ctx cipher;
    AES_init_ctx_iv(&cipher.ctx, keyCbc, iv);
    const int64_t area = encrypted_area_size(img_size);
    const int64_t plain = static_cast<int64_t>(img_size) - kHeaderSize;
    for (int64_t done = 0; done < area;) {
        // An area of 300032 bytes is read as 262144 and then 37888.
        const std::size_t piece =
            static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(chunk.size()), area - done));
        if (!read_at(fd, chunk.data(), piece, kHeaderSize + done)) return false;
        // Must come before the decryption, which overwrites the buffer in place: the signature
        // covers the stored bytes, the CRC and MAC the plain ones.
        if (signature != nullptr) signature->feed(kHeaderSize + done, chunk.data(), piece);
        // The context carries the chaining block from piece to piece, so they must come in order
        // and in whole 16-byte blocks.
        AES_CBC_decrypt_buffer(&cipher.ctx, chunk.data(), static_cast<uint32_t>(piece));
        // Leaves out the fill: with 936 plain bytes in an area of 944, the last 8 are dropped. The
        // result is cast to unsigned, so plain - done must not be negative here.
        const std::size_t inside = static_cast<std::size_t>(std::min<int64_t>(piece, plain - done));
        register_value = crc32(register_value, chunk.data(), inside);
        if (mac != nullptr) mac->feed(kHeaderSize + done, chunk.data(), inside);
        if (inside > 0) visit(kHeaderSize + done, chunk.data(), inside);
        done += static_cast<int64_t>(piece);
    }
    *crc = register_value;
    return true;
}

file_stage::file_stage(std::string unpack_dir) : unpack_dir_(std::move(unpack_dir)) {}

file_stage::~file_stage() {
    if (folder_.empty()) return;
    // For an item already placed this unlink just fails, as the rename took its file away. The
    // files go first because rmdir removes only an empty folder.
    for (const auto& [index, item_state] : items_) unlink(staged_path(index).c_str());
    rmdir(folder_.c_str());
}

std::string file_stage::staged_path(int32_t index) const {
    return folder_ + "/" + std::to_string(index);
}

void file_stage::add(int32_t index) {
    // No unpack folder: no file items to stage.
    if (!folder_tried_ && !unpack_dir_.empty()) {
        // Set before the attempt, so a failed mkdir is not repeated for each later item.
        folder_tried_ = true;
        std::string folder = unpack_dir_ + kStagePrefix + std::to_string(getpid());
        // mkdir also fails when the name exists; folder_ then stays empty, and the destructor
        // leaves that folder alone.
        if (mkdir(folder.c_str(), 0700) == 0) folder_ = std::move(folder);
    }
    state item_state = state::open_failed;
    if (!folder_.empty()) {
        // Same permissions as any file the program creates (0666 less the umask).
        const int fd = open(staged_path(index).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        // Closed at once and reopened by append, so the number of items is not bound by the limit
        // on open descriptors.
        if (fd >= 0) item_state = close(fd) == 0 ? state::ok : state::write_failed;
    }
    // Recorded even on failure, so that state_of can report it. find searches by halves, which is
    // why indexes must be added in ascending order.
    items_.emplace_back(index, item_state);
}

auto file_stage::find(int32_t index) -> std::vector<std::pair<int32_t, state>>::iterator {
    auto found = std::lower_bound(items_.begin(), items_.end(), index,
                                  [](const auto& item, int32_t wanted) { return item.first < wanted; });
    return found != items_.end() && found->first == index ? found : items_.end();
}

void file_stage::append(int32_t index, const uint8_t* data, std::size_t length) {
    auto found = find(index);
    // After one failed write later pieces are ignored, so a file with a gap cannot end up as ok.
    if (found == items_.end() || found->second != state::ok) return;
    const int fd = open(staged_path(index).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    bool ok = fd >= 0;
    while (ok && length > 0) {
        const ssize_t written = write(fd, data, length);
        if (written < 0 && errno == EINTR) continue;
        // A write may take only part of the data, and the loop goes on with the rest; zero bytes
        // written counts as failure, or it might never end.
        ok = written > 0;
        if (ok) {
            data += written;
            length -= static_cast<std::size_t>(written);
        }
    }
    // Some file systems report a failed write only at close.
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (!ok) found->second = state::write_failed;
}

file_stage::state file_stage::state_of(int32_t index) {
    auto found = find(index);
    return found == items_.end() ? state::open_failed : found->second;
}

bool file_stage::place(int32_t index, const std::string& target) {
    if (folder_.empty()) return false;
    // Replaces an existing file at target, and does not look at the item's state, so ask state_of
    // first. rename works only within one file system, which is why staging happens inside the
    // unpack folder.
    return rename(staged_path(index).c_str(), target.c_str()) == 0;
}

}  // namespace image_stream
