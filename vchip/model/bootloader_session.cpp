/*
 * Carries out a bootloader's text commands and data blocks against a chip's memory or partition
 * files. A download command passes through Execute and StartDownload, which set the target and
 * clear the earlier progress; TakeBlock then stores each block, directly or through a sparse
 * expander. DownloadStatus and Verify judge the outcome from that same state, so they make sense
 * only after the blocks. WriteMedia and ReadMedia hide whether the target is memory or a file.
 */
#include "model/bootloader_session.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "model/chip.h"
#include "model/wire_bytes.h"

namespace vchip {

namespace {

// "download MEDIA PART TYPE 0xSIZE" / "upload MEDIA PART TYPE 0xCOUNT".
std::optional<MediaTarget> ParseTarget(Chip& chip, const std::vector<std::string>& words, std::string& error) {
    // The verb is counted as one of the five words, so the media is words[1] and the size is
    // words[4].
    if (words.size() != 5) {
        error = "failed: want MEDIA PART TYPE SIZE";
        return std::nullopt;
    }
    MediaTarget target;
    target.type = words[3];
    char* end = nullptr;
    // Base 0 lets the prefix choose the notation: "0x200" and "512" give the same size. The end
    // check below refuses trailing text such as "512k".
    target.size = std::strtoull(words[4].c_str(), &end, 0);
    if (words[4].empty() || *end != '\0') {
        error = "failed: bad size " + words[4];
        return std::nullopt;
    }
    // A memory target returns before the partition lookup and the size check; WriteMedia and
    // ReadMedia do not consult its capacity.
    if (words[1] == "mem") {
        target.memory = true;
        target.address = static_cast<uint32_t>(std::strtoul(words[2].c_str(), nullptr, 0));
        return target;
    }
    if (words[1] != "store") {
        error = "failed: unknown media " + words[1];
        return std::nullopt;
    }
    const auto& partitions = chip.profile().partitions;
    auto found = partitions.find(words[2]);
    if (found == partitions.end() || chip.PartitionFile(words[2]).empty()) {
        error = "failed: no partition " + words[2];
        return std::nullopt;
    }
    target.partition = words[2];
    target.file = chip.PartitionFile(words[2]);
    target.capacity = found->second;
    // A sparse image's own size says nothing about the room it takes once
    // expanded; its header does, and the expansion checks that.
    if (target.type != "sparse" && target.size > target.capacity) {
        error = "failed: image larger than partition " + words[2];
        return std::nullopt;
    }
    return target;
}

bool AllZero(const uint8_t* bytes, size_t length) {
    // Comparing the bytes with themselves shifted by one proves that all neighbours are equal, so
    // a zero first byte makes all of them zero. The length test comes first because an empty block
    // has no first byte to read.
    return length > 0 && bytes[0] == 0 && std::memcmp(bytes, bytes + 1, length - 1) == 0;
}

std::vector<std::string> Words(const std::string& text) {
    std::istringstream stream(text);
    std::vector<std::string> words;
    for (std::string word; stream >> word;) words.push_back(word);
    return words;
}

}  // namespace

std::vector<uint8_t> ReplyRecord(const std::string& text) {
    // Short text is padded with zeros up to kReplyRecordBytes; longer text enlarges the record and
    // is not cut.
    std::vector<uint8_t> record(std::max(kReplyRecordBytes, text.size()), 0);
    std::copy(text.begin(), text.end(), record.begin());
    return record;
}

// The built-in handling runs first and scripted replies are applied last. A matching script
// therefore changes only the reply and the busy value: a scripted "download" still sets up its
// target. An unknown or empty command is answered with "success".
std::string BootloaderSession::Execute(Chip& chip, const std::string& text, uint32_t& busy) {
    commands.push_back(text);
    busy = chip.profile().bulk_busy;
    const std::vector<std::string> words = Words(text);
    const std::string verb = words.empty() ? std::string() : words[0];
    std::string reply = "success";
    // Tested ahead of the general download case, which would otherwise take the query for a new
    // download and wipe the progress being asked about.
    if (verb == "download" && words.size() == 2 && words[1] == "get_status") {
        reply = DownloadStatus();
    } else if (verb == "download") {
        StartDownload(chip, words, reply);
    } else if (verb == "upload") {
        std::string error;
        // A refused command also clears the previous upload target.
        upload = ParseTarget(chip, words, error);
        upload_sent = 0;
        if (!upload) reply = error;
    } else if (verb == "verify") {
        reply = Verify(chip, words);
    }
    // The first script whose prefix fits wins, so a longer prefix must stand before a shorter one
    // that it begins with.
    for (const auto& scripted : chip.profile().tpl_replies) {
        if (text.compare(0, scripted.prefix.size(), scripted.prefix) == 0) {
            reply = scripted.reply;
            busy = scripted.busy;
            break;
        }
    }
    status = reply;
    return reply;
}

void BootloaderSession::StartDownload(Chip& chip, const std::vector<std::string>& words, std::string& reply) {
    std::string error;
    // The old state is dropped even if the new command is refused. Later blocks are then
    // acknowledged without being stored, and the status says that there is no download.
    download = ParseTarget(chip, words, error);
    download_received = 0;
    download_next_block = 0;
    download_offsets.clear();
    download_failed = false;
    download_error.clear();
    expander.reset();
    if (!download) {
        reply = error;
        return;
    }
    // The expanded image is limited to the partition's capacity, or to 2^32 bytes, the reach of a
    // 32-bit address, for memory.
    if (download->type == "sparse")
        expander = std::make_unique<SparseExpander>(download->memory ? (uint64_t{1} << 32) : download->capacity);
}

// A new block is placed by order of arrival, not by its sequence number. With 512-byte blocks,
// sequences 0 and 1 land at offsets 0 and 512; when 0 is repeated it is written at 0 again and the
// received count stays at 1024.
std::string BootloaderSession::TakeBlock(Chip& chip, uint32_t sequence, std::span<const uint8_t> block) {
    if (!download) return "OK!!";  // no download announced: acknowledged and dropped
    // A block sent again lands where it landed before (a sparse image's
    // block was expanded the first time).
    auto known = download_offsets.find(sequence);
    if (known != download_offsets.end()) {
        if (expander) return "OK!!";
        if (!WriteMedia(chip, *download, known->second, block.data(), block.size())) {
            download_failed = true;
            return "ERR!write";
        }
        return "OK!!";
    }
    // The expander picks the target offsets itself, while download_received goes on counting bytes
    // of the unexpanded image.
    if (expander) {
        const MediaTarget& target = *download;
        const bool fed = expander->Feed(block, [&chip, &target](uint64_t offset, const uint8_t* bytes, size_t length) {
            return WriteMedia(chip, target, offset, bytes, length);
        });
        if (!fed) {
            download_failed = true;
            download_error = "sparse image: " + expander->error();
            return "ERR!sparse";
        }
    } else if (!WriteMedia(chip, *download, download_received, block.data(), block.size())) {
        download_failed = true;
        return "ERR!write";
    }
    // Recorded only after success, so a failed block that is sent again counts as new. The failure
    // flag stays set until the next download command.
    download_offsets[sequence] = download_received;
    download_received += block.size();
    ++download_next_block;
    return "OK!!";
}

std::string BootloaderSession::DownloadStatus() {
    if (!download) return "failed: no download";
    if (download_failed && !download_error.empty()) return "failed: " + download_error;
    // The size must match exactly: 512 bytes of an announced 1024 give "failed: received 512 of
    // 1024".
    if (download_failed || download_received != download->size)
        return "failed: received " + std::to_string(download_received) + " of " + std::to_string(download->size);
    // The expander is asked to finish only once the announced bytes are all in; before that, an
    // incomplete image is simply unfinished.
    if (expander && !expander->Finish()) {
        download_failed = true;
        download_error = "sparse image: " + expander->error();
        return "failed: " + download_error;
    }
    return "success";
}

// "verify HEX": HEX is the SHA-1 of what the last download put into its
// target (a sparse image as expanded), 40 hex digits in either case; words
// after it are ignored.
std::string BootloaderSession::Verify(Chip& chip, const std::vector<std::string>& words) {
    if (words.size() < 2 || words[1].size() != 40 ||
        !std::all_of(words[1].begin(), words[1].end(), [](unsigned char c) { return std::isxdigit(c) != 0; }))
        return "failed: verify wants the SHA-1 in 40 hex digits";
    // An incomplete or failed download reports its own reason here, not a checksum mismatch.
    const std::string status_now = DownloadStatus();
    if (status_now != "success") return status_now;
    const uint64_t extent = expander ? expander->expanded_size() : download->size;
    // The smart pointer frees the context on the early returns too.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1) return "failed: verify: no SHA-1";
    std::vector<uint8_t> piece(65536);
    // The target is read back in pieces of at most 64 KiB, so memory use does not grow with the
    // image: 150000 bytes are hashed as 65536, 65536 and 18928. A zero extent skips the loop and
    // gives the digest of empty input.
    for (uint64_t offset = 0; offset < extent;) {
        const size_t length = static_cast<size_t>(std::min<uint64_t>(extent - offset, piece.size()));
        if (!ReadMedia(chip, *download, offset, piece.data(), length)) return "failed: verify: cannot read the target";
        EVP_DigestUpdate(context.get(), piece.data(), length);
        offset += length;
    }
    std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_length = 0;
    EVP_DigestFinal_ex(context.get(), digest.data(), &digest_length);
    const std::string hex = ToHex({digest.data(), digest_length});
    std::string wanted = words[1];
    for (char& c : wanted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return wanted == hex ? "success" : "failed: verify mismatch";
}

bool WriteMedia(Chip& chip, const MediaTarget& target, uint64_t offset, const uint8_t* bytes, size_t length) {
    if (target.memory) {
        chip.memory().Write(static_cast<uint32_t>(target.address + offset), {bytes, length});
        return true;
    }
    // A range may end exactly at the capacity: with 4096 bytes of room, 512 bytes at offset 3584
    // fit, but not at 3585.
    if (offset + length > target.capacity) return false;
    const int fd = chip.PartitionDescriptor(target.file);
    if (fd < 0) return false;
    // Zeros become a hole: the file reads the same, and a burn of a mostly
    // empty image of many GiB costs no disk space.
    if (AllZero(bytes, length) &&
        ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(length)) == 0)
        return true;
    // Zeros also come here when the file system cannot punch a hole. A short write counts as a
    // failure.
    return ::pwrite(fd, bytes, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
}

bool ReadMedia(Chip& chip, const MediaTarget& target, uint64_t offset, uint8_t* bytes, size_t length) {
    if (target.memory) {
        chip.memory().Read(static_cast<uint32_t>(target.address + offset), {bytes, length});
        return true;
    }
    if (offset + length > target.capacity) return false;
    const int fd = chip.PartitionDescriptor(target.file);
    // A short read is a failure as well, so Verify does not hash a partly filled piece.
    return fd >= 0 && ::pread(fd, bytes, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
}

}  // namespace vchip
