#include "image_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <zlib.h>

#include "aes.h"
#include "crc32.h"
#include "flow_key.h"
#include "image_mac.h"
#include "flowpack_commands.h"
#include "res_image.h"

uint8_t signSeed[kSignSeedSize];
bool signSeedSet = false;

void flowpack_forget_sign_key() {
    flow_key_wipe(signSeed, sizeof signSeed);
    signSeedSet = false;
}

namespace {

namespace fs = std::filesystem;

constexpr mode_t kImageFileMode = 0644;
// Plain bytes encrypted and written at a time: whole cipher blocks.
constexpr std::size_t kPiece = 1 << 20;
static_assert(kPiece % res_image::kCipherBlock == 0);

struct descriptor_closer {
    int fd = -1;
    ~descriptor_closer() {
        if (fd >= 0) close(fd);
    }
};

// The temporary file and what went wrong with it first (errno; the first
// failure's is kept for the message, a later call may change errno).
struct image_file {
    std::string temporary;
    int fd = -1;
    int error = 0;
    std::string why;  // a failure that is not the file's own (an item that could not be read)

    bool ok() const { return error == 0 && why.empty(); }
    void write_at(const uint8_t* bytes, std::size_t length, off_t offset) {
        std::size_t done = 0;
        while (ok() && done < length) {
            const ssize_t count = pwrite(fd, bytes + done, length - done, offset + static_cast<off_t>(done));
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) {
                error = count < 0 ? errno : EIO;
            } else {
                done += static_cast<std::size_t>(count);
            }
        }
    }
};

// Feeds the plain bytes after the header through the CRC and the cipher into
// the file, a piece at a time.
class sealed_stream {
public:
    // `mac`, when given, is fed the plain bytes from offset 64 on, and
    // `signature` the encrypted ones.
    sealed_stream(image_file& file, uint32_t crc, image_mac::context* mac, image_sign::digests* signature)
        : file_(file), crc_(crc), buffer_(new uint8_t[kPiece]), mac_(mac), signature_(signature) {
        AES_init_ctx_iv(&ctx_, keyCbc, iv);
    }
    ~sealed_stream() { explicit_bzero(&ctx_, sizeof ctx_); }

    // Room for the next plain bytes; commit() takes what was put there.
    uint8_t* room() { return buffer_.get() + filled_; }
    std::size_t room_size() const { return kPiece - filled_; }
    void commit(std::size_t count) {
        crc_ = crc32(crc_, buffer_.get() + filled_, count);
        if (mac_ != nullptr) mac_->feed(plain_offset_, buffer_.get() + filled_, count);
        plain_offset_ += static_cast<int64_t>(count);
        filled_ += count;
        if (filled_ == kPiece) flush();
    }
    void put(const uint8_t* bytes, std::size_t length) {
        while (length > 0 && file_.ok()) {
            const std::size_t count = std::min(length, room_size());
            std::memcpy(room(), bytes, count);
            commit(count);
            bytes += count;
            length -= count;
        }
    }
    // The fill up to a whole block (not covered by the CRC), then the rest out.
    uint32_t finish() {
        const std::size_t fill = (res_image::kCipherBlock - filled_ % res_image::kCipherBlock) % res_image::kCipherBlock;
        std::memset(buffer_.get() + filled_, 0, fill);
        filled_ += fill;
        flush();
        return crc_;
    }

private:
    void flush() {
        if (filled_ == 0 || !file_.ok()) return;
        AES_CBC_encrypt_buffer(&ctx_, buffer_.get(), static_cast<uint32_t>(filled_));
        if (signature_ != nullptr) signature_->feed(offset_, buffer_.get(), filled_);
        file_.write_at(buffer_.get(), filled_, offset_);
        offset_ += static_cast<off_t>(filled_);
        filled_ = 0;
    }

    image_file& file_;
    uint32_t crc_;
    std::unique_ptr<uint8_t[]> buffer_;
    image_mac::context* mac_;
    image_sign::digests* signature_;
    int64_t plain_offset_ = res_image::kHeaderSize;
    std::size_t filled_ = 0;
    off_t offset_ = res_image::kHeaderSize;
    AES_ctx ctx_;
};

// Streams a file item: exactly its announced size, and a file that changed
// size since it was listed is refused.
void put_file(const pack_item& item, sealed_stream& stream, image_file& file) {
    descriptor_closer source{open(item.file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (source.fd < 0) {
        file.why = "cannot open " + item.file.string() + ": " + std::strerror(errno);
        return;
    }
    uint64_t left = item.size;
    while (left > 0 && file.ok()) {
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(left, stream.room_size()));
        const ssize_t count = read(source.fd, stream.room(), want);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            file.why = "cannot read " + item.file.string() + ": " + std::strerror(errno);
            return;
        }
        if (count == 0) {
            file.why = item.file.string() + " changed while it was packed";
            return;
        }
        stream.commit(static_cast<std::size_t>(count));
        left -= static_cast<uint64_t>(count);
    }
    uint8_t extra = 0;
    ssize_t more;
    do more = read(source.fd, &extra, 1);
    while (more < 0 && errno == EINTR);
    if (file.ok() && more != 0) file.why = item.file.string() + " changed while it was packed";
}

// The image CRC from the header's bytes 4..63 and the register `rest` over
// bytes 64..img_size-1 started on its own. The image CRC is zlib's CRC-32
// without its final inversion, so zlib joins the two parts.
uint32_t join_crc(const uint8_t* header, uint32_t rest, int32_t img_size) {
    const uint32_t head = crc32(0xFFFFFFFFu, header + res_image::kCrcCoveredFrom,
                                res_image::kHeaderSize - res_image::kCrcCoveredFrom);
    const uLong joined = crc32_combine(~head & 0xFFFFFFFFu, ~rest & 0xFFFFFFFFu,
                                       static_cast<z_off_t>(img_size - res_image::kHeaderSize));
    return static_cast<uint32_t>(~joined);
}

}  // namespace

pack_item flowpack_memory_item(std::string name, std::vector<uint8_t> data) {
    pack_item item;
    item.name = std::move(name);
    item.size = data.size();
    item.data = std::move(data);
    return item;
}

bool flowpack_file_item(const fs::path& path, std::string name, pack_item& item) {
    descriptor_closer source{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat status {};
    if (source.fd < 0 || fstat(source.fd, &status) != 0) {
        std::fprintf(stderr, "flowpack: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    if (!S_ISREG(status.st_mode) || static_cast<uint64_t>(status.st_size) > static_cast<uint64_t>(INT32_MAX)) {
        std::fprintf(stderr, "flowpack: %s is too large for an image\n", path.c_str());
        return false;
    }
    item = pack_item{std::move(name), {}, path, static_cast<uint64_t>(status.st_size)};
    return true;
}

int flowpack_write_items(const std::vector<pack_item>& items, const std::string& output) {
    std::vector<res_image::item_entry> entries;
    for (const pack_item& item : items) entries.push_back({item.name, item.size});
    std::vector<uint8_t> head = res_image::layout_head(entries);
    if (head.empty()) {
        std::fputs("flowpack: the items do not fit an image (2 GiB at most)\n", stderr);
        return kExitFailed;
    }
    const int32_t img_size = res_image::read_header(head.data()).img_size;
    // A key file with a MAC key makes every image carry its MAC: the
    // pkgburner that holds the same key file refuses an image without one.
    std::unique_ptr<image_mac::context> mac;
    if (macKeySet) {
        std::memcpy(head.data() + res_image::kMacTagOffset, res_image::kMacTag, res_image::kMacTagSize);
        mac = std::make_unique<image_mac::context>(macKey);
        mac->feed(0, head.data(), res_image::kHeaderSize);
    }

    // The signature covers the encrypted area as written, and the header.
    std::unique_ptr<image_sign::digests> signature;
    if (signSeedSet) signature = std::make_unique<image_sign::digests>(head.data());

    image_file file;
    file.temporary = output + ".XXXXXX";
    file.fd = mkstemp(file.temporary.data());
    if (file.fd < 0) {
        std::fprintf(stderr, "flowpack: cannot create %s: %s\n", file.temporary.c_str(), std::strerror(errno));
        return kExitFailed;
    }
    if (fchmod(file.fd, kImageFileMode) != 0) file.error = errno;
    // The CRC covers the header after its own field, MAC included; with a
    // MAC, known only at the end, the CRC of the rest is taken on its own and
    // joined to the header's afterwards.
    uint32_t crc = mac ? 0xFFFFFFFFu
                       : crc32(0xFFFFFFFFu, head.data() + res_image::kCrcCoveredFrom,
                               res_image::kHeaderSize - res_image::kCrcCoveredFrom);
    {
        sealed_stream stream(file, crc, mac.get(), signature.get());
        stream.put(head.data() + res_image::kHeaderSize, head.size() - res_image::kHeaderSize);
        for (const pack_item& item : items) {
            if (!file.ok()) break;
            if (item.file.empty())
                stream.put(item.data.data(), item.data.size());
            else
                put_file(item, stream, file);
        }
        crc = stream.finish();
    }
    if (mac && file.ok()) {
        if (!mac->finish(head.data() + res_image::kMacOffset)) file.why = "cannot compute the image MAC";
        crc = join_crc(head.data(), crc, img_size);
    }
    res_image::store_le32(head.data() + res_image::kCrcOffset, crc);
    file.write_at(head.data(), res_image::kHeaderSize, 0);
    if (signature && file.ok()) {
        uint8_t table[image_sign::kDigestSize];
        uint8_t data[image_sign::kDigestSize];
        signature->finish(table, data);
        uint8_t trailer[image_sign::kTrailerSize];
        image_sign::make_trailer(signSeed, head.data(), table, data, trailer);
        file.write_at(trailer, sizeof trailer, static_cast<off_t>(image_sign::trailer_offset(img_size)));
    }
    if (file.ok() && fsync(file.fd) != 0) file.error = errno;
    if (close(file.fd) != 0 && file.ok()) file.error = errno;
    if (file.ok() && std::rename(file.temporary.c_str(), output.c_str()) != 0) file.error = errno;
    if (!file.ok()) {
        if (!file.why.empty())
            std::fprintf(stderr, "flowpack: %s\n", file.why.c_str());
        else
            std::fprintf(stderr, "flowpack: cannot write %s: %s\n", output.c_str(), std::strerror(file.error));
        unlink(file.temporary.c_str());
        return kExitFailed;
    }
    std::printf("flowpack: %zu items, image of %d bytes%s%s written to %s\n", items.size(), img_size,
                mac ? " with its MAC" : "", signature ? (mac ? " and signature" : " with its signature") : "",
                output.c_str());
    return kExitOk;
}
