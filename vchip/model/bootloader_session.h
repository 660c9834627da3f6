// What the bootloader (TPL) remembers between its text commands and the
// media transfers they announce: where a download goes, where an upload
// comes from, how far each has got, and the last status text.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/sparse_expander.h"

namespace vchip {

class Chip;

// Replies of the bootloader are fixed-size text records, zero-padded: the
// host reads at least 11 bytes (the busy prefix) of each.
inline constexpr size_t kReplyRecordBytes = 64;
std::vector<uint8_t> ReplyRecord(const std::string& text);

// Where media data go to or come from: a partition file ("store") or memory ("mem").
struct MediaTarget {
    bool memory = false;
    std::string partition;   // store: partition name
    std::string file;        // store: the partition's file
    uint64_t capacity = 0;   // store: partition size
    uint32_t address = 0;    // mem: start address
    std::string type;        // image type as the host named it ("normal", "sparse", ...)
    uint64_t size = 0;       // bytes announced
};

struct BootloaderSession {
    std::string status = "success";  // answer of the next status read (0x31)
    std::optional<MediaTarget> download;
    uint64_t download_received = 0;  // bytes of accepted blocks
    uint32_t download_next_block = 0;
    std::map<uint32_t, uint64_t> download_offsets;  // block sequence -> offset in the target
    bool download_failed = false;
    std::string download_error;                // why the download failed, when the chip knows
    std::unique_ptr<SparseExpander> expander;  // a "sparse" download is expanded into its target
    std::optional<MediaTarget> upload;
    uint64_t upload_sent = 0;
    std::vector<std::string> commands;  // every text command, in order

    // Runs one text command (from 0x30 or 0x34) and returns the final reply;
    // `busy` is set to the number of busy replies that come before it.
    std::string Execute(Chip& chip, const std::string& text, uint32_t& busy);
    // Puts one accepted media block (its checksum checked) into the download
    // target and returns the acknowledgement: "OK!!" or a failure text.
    std::string TakeBlock(Chip& chip, uint32_t sequence, std::span<const uint8_t> block);

private:
    void StartDownload(Chip& chip, const std::vector<std::string>& words, std::string& reply);
    // "success" when the download arrived whole (and, sparse, expanded
    // cleanly), else the failure text.
    std::string DownloadStatus();
    std::string Verify(Chip& chip, const std::vector<std::string>& words);
};

// Reads or writes bytes of a media target at an offset; false on failure.
bool WriteMedia(Chip& chip, const MediaTarget& target, uint64_t offset, const uint8_t* bytes, size_t length);
bool ReadMedia(Chip& chip, const MediaTarget& target, uint64_t offset, uint8_t* bytes, size_t length);

}  // namespace vchip
