// The chip profile: what one virtual chip is (where it sits on the bus, which
// stage answers, what its identify replies, pages, password and memory hold,
// which faults it injects). Read from JSON; every field is optional and the
// defaults make a plain boot-ROM chip. vchip/README.md documents each field.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vchip {

enum class Stage { Rom = 0, Bl2 = 1, Tpl = 2 };
inline constexpr int kStageCount = 3;
const char* StageName(Stage stage);

// One injected fault. A rule matches requests of its kind's direction
// (control or bulk), narrowed by `request` (bRequest) or `endpoint`; it fires
// on matching requests number occurrence .. occurrence + count - 1 (1-based),
// or on every one from `occurrence` on when count is -1.
struct FaultRule {
    std::string kind;
    std::optional<uint8_t> request;
    std::optional<uint8_t> endpoint;
    uint32_t occurrence = 1;
    int64_t count = 1;
    int error = 0;               // errno for "control_error" / "bulk_error"
    uint32_t length = 0;         // bytes kept by "bulk_short"
    uint32_t after = 0;          // requests served before "vanish" takes the chip away
    std::vector<uint8_t> data;   // reply bytes of "reply", text of "no_nul"
    nlohmann::json raw;          // the rule as written, for kinds that read more fields
};

// A scripted bootloader answer: a text command that begins with `prefix`
// gets `reply`, after `busy` busy replies (bulk commands only).
struct TplReply {
    std::string prefix;
    std::string reply;
    uint32_t busy = 0;
};

// One request block that BL2 sends (request 0x50): a data request for
// `size` bytes at `offset`, or, with type 1, the end; other types report an
// error. flags bit 0: no checksum wanted; bit 7: a request the host does not support.
struct Bl2Request {
    std::string tag = "BL2R";
    uint32_t offset = 0;
    uint32_t size = 0;
    uint8_t flags = 0;
    uint8_t type = 0;
    std::optional<uint32_t> seq;  // default: the request's place in the conversation, from 1
    // Sent instead of the block built from the fields (any length: a short or
    // garbled block); BL2 itself then goes by what these bytes say.
    std::optional<std::vector<uint8_t>> raw;
};

// The block BL2 sends once its script is done: the end (tag "BL2E", type 1).
Bl2Request Bl2EndRequest();

struct MemoryPreload {
    uint32_t address = 0;
    std::vector<uint8_t> data;
};

struct Profile {
    int bus = 1;
    int devnum = 0;  // 0: the lowest number from 2 that no other chip on the bus uses
    uint16_t vendor = 0x5A3C;
    uint16_t product = 0xC003;
    uint16_t bcd_device = 0x0100;
    Stage stage = Stage::Rom;
    std::array<std::vector<uint8_t>, kStageCount> identify;
    std::map<uint16_t, std::vector<uint8_t>> pages;
    std::optional<std::vector<uint8_t>> password;
    std::vector<MemoryPreload> memory;
    uint32_t bl2_load_address = 0xFFFA0000;
    std::map<std::string, uint64_t> partitions;
    std::vector<FaultRule> faults;
    std::vector<TplReply> tpl_replies;
    uint32_t bulk_busy = 0;   // "Continue:34" replies before each bulk command's answer
    uint32_t media_busy = 0;  // "Continue:32" replies before each media block's acknowledgement
    std::vector<Bl2Request> bl2_requests;
    // Physical port path ("1-2.3"), kept through every re-enumeration; empty:
    // the bus gives "<bus>-<index + 1>".
    std::string port;
    uint64_t bulk_rate = 0;        // bytes per second on the bulk endpoints; 0: unpaced
    uint32_t attach_after_ms = 0;  // the chip is plugged in this long after the daemon starts
    bool plugged = true;           // false: off the bus until `vchip plug`
    // A re-enumeration leaves the bus this long before the new device appears
    // (a real board is gone for a moment between two stages); 0: at once.
    uint32_t reenumerate_after_ms = 0;
};

// Whether `text` is a port path on bus `bus`: "<bus>-<port>[.<port>]...",
// ports 1..255 without leading zeros, at most 7 tiers.
bool IsPortPathOnBus(const std::string& text, int bus);

// Parses a profile. On a malformed one returns nullopt and sets error to a
// message that names the offending field, e.g. "profile field 'bus': ...".
std::optional<Profile> ParseProfile(const nlohmann::json& json, std::string& error);

// Parses one fault object (the items of "faults"); error names the field.
std::optional<FaultRule> ParseFaultRule(const nlohmann::json& json, std::string& error);

// The default contents used when a profile leaves a field out.
std::vector<uint8_t> DefaultIdentify(Stage stage);
std::vector<uint8_t> DefaultChipInfoPage1();

}  // namespace vchip
