#include "model/bootloader_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "model/chip.h"

namespace vchip {

namespace {

// "download MEDIA PART TYPE 0xSIZE" / "upload MEDIA PART TYPE 0xCOUNT".
std::optional<MediaTarget> ParseTarget(Chip& chip, const std::vector<std::string>& words, std::string& error) {
    if (words.size() != 5) {
        error = "failed: want MEDIA PART TYPE SIZE";
        return std::nullopt;
    }
    MediaTarget target;
    target.type = words[3];
    char* end = nullptr;
    target.size = std::strtoull(words[4].c_str(), &end, 0);
    if (words[4].empty() || *end != '\0') {
        error = "failed: bad size " + words[4];
        return std::nullopt;
    }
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
    if (target.size > target.capacity) {
        error = "failed: image larger than partition " + words[2];
        return std::nullopt;
    }
    return target;
}

std::vector<std::string> Words(const std::string& text) {
    std::istringstream stream(text);
    std::vector<std::string> words;
    for (std::string word; stream >> word;) words.push_back(word);
    return words;
}

}  // namespace

std::vector<uint8_t> ReplyRecord(const std::string& text) {
    std::vector<uint8_t> record(std::max(kReplyRecordBytes, text.size()), 0);
    std::copy(text.begin(), text.end(), record.begin());
    return record;
}

std::string BootloaderSession::Execute(Chip& chip, const std::string& text, uint32_t& busy) {
    commands.push_back(text);
    busy = chip.profile().bulk_busy;
    const std::vector<std::string> words = Words(text);
    std::string reply = "success";
    if (!words.empty() && words[0] == "download" && words.size() == 2 && words[1] == "get_status") {
        if (!download) {
            reply = "failed: no download";
        } else if (download_failed || download_received != download->size) {
            reply = "failed: received " + std::to_string(download_received) + " of " + std::to_string(download->size);
        }
    } else if (!words.empty() && words[0] == "download") {
        std::string error;
        download = ParseTarget(chip, words, error);
        download_received = 0;
        download_next_block = 0;
        download_offsets.clear();
        download_failed = false;
        if (!download) reply = error;
    } else if (!words.empty() && words[0] == "upload") {
        std::string error;
        upload = ParseTarget(chip, words, error);
        upload_sent = 0;
        if (!upload) reply = error;
    }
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

bool WriteMedia(Chip& chip, const MediaTarget& target, uint64_t offset, const uint8_t* bytes, size_t length) {
    if (target.memory) {
        chip.memory().Write(static_cast<uint32_t>(target.address + offset), {bytes, length});
        return true;
    }
    if (offset + length > target.capacity) return false;
    const int fd = ::open(target.file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::pwrite(fd, bytes, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
    ::close(fd);
    return written;
}

bool ReadMedia(Chip& chip, const MediaTarget& target, uint64_t offset, uint8_t* bytes, size_t length) {
    if (target.memory) {
        chip.memory().Read(static_cast<uint32_t>(target.address + offset), {bytes, length});
        return true;
    }
    if (offset + length > target.capacity) return false;
    const int fd = ::open(target.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool read = ::pread(fd, bytes, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
    ::close(fd);
    return read;
}

}  // namespace vchip
