// One burn as the records store keeps it: who burned which chip with which
// package, when, how it ended, and what each partition got.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct partition_record {
    std::string name;
    uint64_t bytes = 0;
    std::string digest;                // image CRC or SHA-256, as the flow reports it
    std::string verified = "not asked";  // "yes", "no" or "not asked"
    double seconds = 0;
};

struct burn_record {
    int64_t id = 0;  // given by the store at the start (0: not stored yet)
    std::string station;
    std::string port;
    std::string chip_id;  // hex digits, lower case (empty: not read)
    std::string package_file;
    std::string package_sha256;
    std::string flow_name;
    std::string flow_version;
    std::string started;  // ISO 8601 UTC, milliseconds ("2026-05-04T10:11:12.345Z")
    std::string ended;    // empty while running, and for a burn found interrupted
    std::string result = "running";  // "running", "ok", "failed" or "interrupted"
    std::string failed_step;
    std::string failed_message;
    std::vector<partition_record> partitions;
    std::string log_file;
    // The burn-all process that runs the burn (boot id, pid, start tick), so a
    // later start tells a burn left running by a dead process from a live one.
    std::string owner;
};

// The text fields in the order the stores keep them (parameters $1 to $14).
std::array<std::string*, 14> record_text_fields(burn_record& record);

// Now, as records write times.
std::string record_time_now();

// Seconds from `started` to `ended`; negative when either cannot be read.
double record_seconds(const std::string& started, const std::string& ended);

// A time given on the command line ("2026-05-04", "2026-05-04 10:11",
// "2026-05-04T10:11:12Z", ... all UTC) as records write it; empty when it is
// not such a time.
std::string record_time_normalize(const std::string& text);

// A chip id as records keep it: hex digits in lower case, without "0x";
// empty when `text` is not hex.
std::string record_chip_id_normalize(const std::string& text);
