// Shared pieces of the BL2 device tests: a FIP image on disk, BL2 chips, and
// the wire of a run as a list of steps (a control request, or one bulk
// transfer with the URBs libusb cut it into joined again), compared byte for
// byte with what the test builds from the image.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "test_bytes.h"
#include "vchip_harness.h"

namespace bl2_test {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

constexpr size_t kFipSize = 200000;

// Shell status of an exit code.
inline int ShellStatus(int exit_code) { return exit_code & 0xFF; }

using test_bytes::FromHex;
using test_bytes::Hex;

// Bytes that do not repeat within the image, so a piece read from the wrong
// place cannot pass for the right one.
inline Bytes FipImage(size_t size = kFipSize) {
    Bytes bytes(size);
    uint32_t state = 0x2545F491;
    for (uint8_t& b : bytes) {
        state = state * 1103515245u + 12345u;
        b = static_cast<uint8_t>(state >> 16);
    }
    return bytes;
}

inline Bytes Piece(const Bytes& image, size_t offset, size_t size) {
    return Bytes(image.begin() + static_cast<std::ptrdiff_t>(offset),
                 image.begin() + static_cast<std::ptrdiff_t>(offset + size));
}

// Little-endian 32-bit word sum, the tail bytes as one more word (written
// here again, independent of the tool's).
inline uint32_t WordSum(const Bytes& data) {
    uint32_t sum = 0;
    for (size_t i = 0; i < data.size(); i += 4)
        for (size_t k = 0; k < 4 && i + k < data.size(); ++k)
            sum += static_cast<uint32_t>(data[i + k]) << (8 * k);
    return sum;
}

inline void PutLe32(Bytes& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A 512-byte request block as BL2 sends it.
inline Bytes RequestBlock(const std::string& tag, uint32_t seq, uint32_t size, uint32_t offset,
                          uint8_t flags = 0, uint8_t type = 0) {
    Bytes block(512, 0);
    for (size_t i = 0; i < tag.size() && i < 4; ++i) block[i] = static_cast<uint8_t>(tag[i]);
    PutLe32(block, 4, seq);
    PutLe32(block, 8, size);
    PutLe32(block, 12, offset);
    block[16] = flags;
    block[17] = type;
    return block;
}

inline Bytes StatusWord(const std::string& text) {
    Bytes word(16, 0);
    for (size_t i = 0; i < text.size() && i < 16; ++i) word[i] = static_cast<uint8_t>(text[i]);
    return word;
}

inline Bytes Trailer(uint32_t seq, uint32_t sum) {
    Bytes trailer(512, 0);
    trailer[0] = 'Z';
    trailer[1] = 'R';
    trailer[2] = 'V';
    trailer[3] = 'S';
    PutLe32(trailer, 4, seq);
    PutLe32(trailer, 8, sum);
    return trailer;
}

// One step on the wire: the setup (or endpoint), time-out and result, and the
// bytes moved (hex).
struct Step {
    std::string head;
    std::string data;
    bool operator==(const Step&) const = default;
};

inline void PrintTo(const Step& step, std::ostream* os) {
    *os << step.head;
    if (step.data.size() <= 80) {
        *os << " " << step.data;
    } else {
        *os << " " << step.data.substr(0, 64) << "... (" << step.data.size() / 2 << " bytes)";
    }
}

using Wire = std::vector<Step>;

inline Step Control(int request, int value, int index, int timeout, int result = 0) {
    char head[96];
    std::snprintf(head, sizeof head, "ctrl 40 %02x v=%d i=%d t=%d r=%d", request, value, index,
                  timeout, result);
    return Step{head, ""};
}

inline Step Bulk(bool in, int timeout, int result, const Bytes& data) {
    char head[64];
    std::snprintf(head, sizeof head, "%s t=%d r=%d", in ? "in" : "out", timeout, result);
    return Step{head, Hex(data)};
}

// BL2's wire seen from the host, request by request.
inline Step Next(int timeout = 3000, int result = 0) {
    return Control(0x50, 512, 0, timeout, result);
}
inline Step Announce(int value, int index, int timeout = 5000, int result = 0) {
    return Control(0x60, value, index, timeout, result);
}
inline Step BlockIn(const Bytes& block, int timeout = 3000) {
    return Bulk(true, timeout, static_cast<int>(block.size()), block);
}
inline Step HostSays(const std::string& word) { return Bulk(false, 30000, 16, StatusWord(word)); }
inline Step Bl2Says(const std::string& word) { return Bulk(true, 30000, 16, StatusWord(word)); }
inline Step DataOut(const Bytes& data) {
    return Bulk(false, 30000, static_cast<int>(data.size()), data);
}

struct Served {
    std::string tag;
    uint32_t seq;
    uint32_t offset;
    uint32_t size;
    uint8_t flags = 0;
    bool checksum = true;          // the trailer carries the sum
    std::string verdict = "OKAY";  // BL2's answer to the trailer
    int next_timeout = 3000;       // 0x50
    int block_timeout = 3000;      // request block read
    int announce_timeout = 5000;   // 0x60
};

// The whole wire of one data request served from `image`: the request, its
// blocks of at most 64 KiB, the trailer and BL2's verdict.
inline Wire ServedRequest(const Bytes& image, const Served& s) {
    Wire wire = {Next(s.next_timeout),
                 BlockIn(RequestBlock(s.tag, s.seq, s.size, s.offset, s.flags), s.block_timeout),
                 HostSays("OKAY")};
    uint32_t sum = 0;
    for (uint32_t position = 0; position < s.size; position += 65536) {
        const uint32_t length = std::min<uint32_t>(65536, s.size - position);
        const Bytes block = Piece(image, s.offset + position, length);
        wire.push_back(Announce(static_cast<int>(position / 512), static_cast<int>(length - 1),
                                s.announce_timeout));
        wire.push_back(DataOut(block));
        wire.push_back(Bl2Says("OKAY"));
        sum += WordSum(block);
    }
    wire.push_back(Announce(static_cast<int>((s.offset / 512) & 0xFFFF), 511, s.announce_timeout));
    wire.push_back(DataOut(Trailer(s.seq, s.checksum ? sum : 0)));
    wire.push_back(Bl2Says(s.verdict));
    return wire;
}

// What the tool prints for the request block of a data request.
inline std::string FieldLines(const std::string& tag, uint32_t size, uint32_t offset, int seq,
                              int type = 0) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "[LUSB][%s]dataSize=%u, offset=%u, seq %d\n[LUSB]requestType=%d\n", tag.c_str(),
                  size, offset, seq, type);
    return text;
}

inline std::string ServedLines(const std::string& tag, uint32_t size, uint32_t offset, int seq) {
    return FieldLines(tag, size, offset, seq) + "[LUSB]before wait sum\n[LUSB]check sum OKAY\n";
}

inline void Append(Wire& wire, const Wire& more) {
    wire.insert(wire.end(), more.begin(), more.end());
}

class Bl2DeviceTest : public vchip_test::SharedVchipFixture {
  protected:
    const Bytes image_ = FipImage();

    std::string FipPath() const { return Dir() + "/fip.bin"; }

    void WriteFip() {
        std::ofstream out(FipPath(), std::ios::binary);
        out.write(reinterpret_cast<const char*>(image_.data()),
                  static_cast<std::streamsize>(image_.size()));
    }

    // A chip in BL2 asking for `requests`, with `faults`.
    void StartBl2(const json& requests, const json& faults = json::array(), int devnum = 4) {
        WriteFip();
        StartChip(
            {{"stage", "bl2"}, {"devnum", devnum}, {"bl2_requests", requests}, {"faults", faults}});
    }

    // The control and bulk requests of the run; consecutive URBs on one
    // endpoint are joined into the transfer they belong to.
    Wire Steps() {
        Wire wire;
        std::string joinable;  // endpoint and time-out of a transfer still going on
        int moved = 0;
        for (const json& entry : Requests()) {
            if (entry["op"] == "control") {
                wire.push_back(Control(entry["bRequest"].get<int>(), entry["wValue"].get<int>(),
                                       entry["wIndex"].get<int>(), entry["timeout"].get<int>(),
                                       entry["result"].get<int>()));
                joinable.clear();
                continue;
            }
            const int endpoint = entry["endpoint"].get<int>();
            const int result = entry["result"].get<int>();
            const int timeout = entry["timeout"].get<int>();
            const std::string data = entry["data"].get<std::string>();
            const std::string key = std::to_string(endpoint) + "/" + std::to_string(timeout);
            if (key == joinable) {
                moved = result < 0 ? result : moved + result;
                wire.back() =
                    Bulk(endpoint == 129, timeout, moved, FromHex(wire.back().data + data));
            } else {
                moved = result;
                wire.push_back(Bulk(endpoint == 129, timeout, result, FromHex(data)));
            }
            joinable = result < 0 ? std::string() : key;
        }
        return wire;
    }
};

}  // namespace bl2_test
