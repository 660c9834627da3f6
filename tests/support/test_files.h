// File helpers shared by the tests: whole files in and out, and seeded
// random bytes for images.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace test_files {

// `count` bytes from a generator seeded with `seed`: the same bytes every run.
inline std::string RandomBytes(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::string data(count, '\0');
    for (char& c : data) c = static_cast<char>(random());
    return data;
}

inline std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

inline void WriteAll(const std::filesystem::path& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// The partition begins with the image (compared without printing megabytes).
inline bool Holds(const std::string& partition, const std::string& image) {
    return partition.size() >= image.size() && partition.compare(0, image.size(), image) == 0;
}

}  // namespace test_files
