// key_leak_scan CAPTURE_DIR [PATH...]: reads the keys the tests registered in
// CAPTURE_DIR/keys and looks for each, in every form key_leak knows, in every
// other file below CAPTURE_DIR and the PATHs (ctest's log folder). Names the
// file, the form and the key's number, never the key. Exit status 0 when no
// key is found, 1 when one is, 2 when there is nothing to look for.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "key_leak.h"
#include "test_capture.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: key_leak_scan CAPTURE_DIR [PATH...]\n", stderr);
        return 2;
    }
    const fs::path keys_file = fs::path(argv[1]) / test_capture::kKeysFile;
    std::set<std::string> seen;
    std::vector<std::vector<key_leak::form>> keys;
    std::istringstream lines(read_file(keys_file));
    for (std::string line; std::getline(lines, line);) {
        const std::vector<uint8_t> key = key_leak::from_hex(line);
        if (!key.empty() && seen.insert(line).second) keys.push_back(key_leak::forms_of(key));
    }
    if (keys.empty()) {
        std::fprintf(stderr, "key_leak_scan: no keys registered in %s: the scan would find nothing\n",
                     keys_file.c_str());
        return 2;
    }

    std::vector<fs::path> files;
    for (int at = 1; at < argc; ++at) {
        std::error_code error;
        if (fs::is_regular_file(argv[at], error)) files.emplace_back(argv[at]);
        for (auto it = fs::recursive_directory_iterator(argv[at], error); !error && it != fs::end(it);
             it.increment(error)) {
            if (it->is_regular_file() && it->path() != keys_file) files.push_back(it->path());
        }
    }
    int leaks = 0;
    std::uintmax_t bytes = 0;
    for (const fs::path& file : files) {
        const std::string text = read_file(file);
        bytes += text.size();
        for (std::size_t index = 0; index < keys.size(); ++index) {
            for (const std::string& form : key_leak::find(text, keys[index])) {
                std::fprintf(stderr, "key_leak_scan: %s holds test key #%zu (%s form)\n", file.c_str(), index + 1,
                             form.c_str());
                ++leaks;
            }
        }
    }
    std::printf("key_leak_scan: %zu keys, %zu files, %ju bytes of output: %s\n", keys.size(), files.size(), bytes,
                leaks == 0 ? "no key found" : "KEYS FOUND");
    return leaks == 0 ? 0 : 1;
}
