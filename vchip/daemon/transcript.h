// The JSON-lines transcript of every request a chip saw, in wire order. Lines
// are buffered and flushed before any request is answered (Flush), so a
// client that has finished finds all its entries in the file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

namespace vchip {

class Transcript {
public:
    // data_cap: bulk data bytes stored per URB (nullopt: all of them).
    Transcript(FILE* file, std::optional<uint32_t> data_cap);
    ~Transcript();
    Transcript(const Transcript&) = delete;
    Transcript& operator=(const Transcript&) = delete;

    void Write(const nlohmann::json& entry);
    // Bulk entries are the bulk of the file: built by hand, with the data cap.
    void WriteBulk(int chip, uint8_t endpoint, uint32_t length, std::span<const uint8_t> data, int result,
                   int timeout);
    void Flush();

private:
    void Emit(const std::string& line);
    FILE* file_;
    std::optional<uint32_t> data_cap_;
    std::string line_;
};

}  // namespace vchip
