// Wire values of the device link: request numbers, time-outs, sizes and the
// little-endian loads that turn caller buffers into setup fields. Everything
// that decides what goes on the wire is computed here, in one place, so the
// handlers and the direct requests only move bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ZrvWire.h"

namespace zrv_wire {

// bmRequestType of a vendor request to the device: IN (device-to-host) for
// requests with an IN data stage, OUT (host-to-device) for all others.
inline constexpr int kRequestTypeIn = 0xC0;
inline constexpr int kRequestTypeOut = 0x40;

// bRequest numbers of the boot-mode device's vendor requests.
inline constexpr int kRequestWriteMem = 0x01;
inline constexpr int kRequestReadMem = 0x02;
inline constexpr int kRequestRun = 0x05;
inline constexpr int kRequestWriteLargeMem = 0x11;
inline constexpr int kRequestReadLargeMem = 0x12;
inline constexpr int kRequestIdentify = 0x20;
inline constexpr int kRequestTplCmd = 0x30;
inline constexpr int kRequestTplStatus = 0x31;
inline constexpr int kRequestWriteMedia = 0x32;
inline constexpr int kRequestReadMedia = 0x33;
inline constexpr int kRequestBulkCmd = 0x34;
inline constexpr int kRequestBulkCmd2 = 0x35;
inline constexpr int kRequestPassword = 0x35;  // same number as the second bulk command
inline constexpr int kRequestChipInfo = 0x40;

// A control transfer carries at most 64 data bytes (the device's control
// endpoint buffer); longer buffers are cut, or chunked by the direct requests.
inline constexpr uint32_t kMaxControlData = 64;

// Time-outs in milliseconds, fixed by the device interface: memory, run,
// large-memory, text and bulk commands allow 50 s; identify 5 s; the basic
// status read 60 s (the bootloader may be busy with a long command).
inline constexpr int kTimeoutDefaultMs = 50000;
inline constexpr int kTimeoutIdentifyMs = 5000;
inline constexpr int kTimeoutTplStatusMs = 60000;
// Bulk transfers: 30 s for a read, 50 s for a write.
inline constexpr int kTimeoutBulkReadMs = 30000;
inline constexpr int kTimeoutBulkWriteMs = 50000;

// Input layouts of the control codes.
inline constexpr uint32_t kAddressSize = 4;         // address word in front of memory data
inline constexpr uint32_t kLargeBlockHeader = large_mem::kSentBytes;  // large-memory / media-read block sent
inline constexpr uint32_t kLargeBlockSizeOffset = large_mem::kTransferSize;  // 16-bit block size B
inline constexpr uint32_t kLargeBlockMinLong = 66;  // a record longer than 16 must reach B
inline constexpr uint32_t kLargeLengthOffset = large_mem::kLength;  // 32-bit total length L
inline constexpr uint32_t kDefaultBlockSize = 4096; // B when absent, 0 or above 4096
inline constexpr uint32_t kTplCmdRecord = 68;       // 64 text bytes + wValue + wIndex
inline constexpr uint32_t kTplCmdText = 64;
inline constexpr uint32_t kTplStatusSize = 64;
inline constexpr uint32_t kIdentifyMax = 8;
inline constexpr uint32_t kMediaBlockSize = media::kWriteSentBytes;  // media write block sent
inline constexpr uint32_t kMediaMarkerOffset = media::kMarker;  // 0x00EF, 0x0100 stored here
inline constexpr uint16_t kMediaMarkerLow = 0x00EF;
inline constexpr uint16_t kMediaMarkerHigh = 0x0100;
inline constexpr uint16_t kMediaWriteValue = 1;
inline constexpr uint16_t kMediaWriteIndex = 0xFFFF;
inline constexpr uint16_t kBulkCmdIndex = 2;
inline constexpr uint8_t kRunFlag = 0x10;           // set in byte 0 of the run address

// A 32-bit chip address as setup fields: upper half in wValue, lower in wIndex.
inline uint16_t address_high(uint32_t address) { return static_cast<uint16_t>(address >> 16); }
inline uint16_t address_low(uint32_t address) { return static_cast<uint16_t>(address & 0xFFFF); }

// Block size and count of a large-memory or media-read request.
struct LargeBlockPlan {
    uint16_t block_size;    // wValue: B
    uint16_t block_count;   // wIndex: (L + B - 1) / B cut to 16 bits
    uint32_t total_length;  // L
};

// True when `in_len` is a usable record: exactly 16 bytes, or long enough to
// hold the block size at bytes 64..65.
inline bool large_block_record_ok(uint32_t in_len) {
    return in_len == kLargeBlockHeader || in_len >= kLargeBlockMinLong;
}

// B from bytes 64..65 (only when the record is longer than 16 bytes), 4096
// when 0 or above 4096; the count in unsigned 32-bit arithmetic, cut to 16.
// The record must satisfy large_block_record_ok.
inline LargeBlockPlan plan_large_block(const uint8_t* in_buf, uint32_t in_len) {
    uint32_t block = 0;
    if (in_len > kLargeBlockHeader) block = load_le16(in_buf + kLargeBlockSizeOffset);
    if (block == 0 || block > kDefaultBlockSize) block = kDefaultBlockSize;
    const uint32_t total = load_le32(in_buf + kLargeLengthOffset);
    const uint32_t count = (total + block - 1) / block;
    return LargeBlockPlan{static_cast<uint16_t>(block), static_cast<uint16_t>(count & 0xFFFF),
                          total};
}

// Password check value: the bytes summed as signed 8-bit numbers into a
// signed 32-bit total; the device receives its low 16 bits.
inline int32_t password_sum(const uint8_t* bytes, size_t size) {
    int32_t sum = 0;
    for (size_t i = 0; i < size; ++i) sum += static_cast<int8_t>(bytes[i]);
    return sum;
}
inline uint16_t password_value(int32_t sum) {
    return static_cast<uint16_t>(static_cast<uint32_t>(sum) & 0xFFFF);
}

// Next chunk of a chunked memory access: at most 64 bytes.
inline uint32_t next_chunk(uint32_t remaining) {
    return remaining < kMaxControlData ? remaining : kMaxControlData;
}

// Low 32 bits of a pointer, as the misuse messages print it with %#x.
inline unsigned pointer_low32(const void* pointer) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(pointer) & 0xFFFFFFFFu);
}

}  // namespace zrv_wire
