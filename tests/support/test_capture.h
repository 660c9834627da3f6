// What the programs under test print, kept for the whole suite: after each
// pass the test command scans it, with ctest's own log, for the keys the
// tests use (tests/leak), so that a key printed by any program fails the
// suite. Tests that run a program hand its output here; tests that use a key
// register it here. Without ZRV_TEST_CAPTURE_DIR (a build without the suite's
// capture folder) nothing is kept.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "build_tree.h"

namespace test_capture {

// Appends to a file of the capture folder; O_APPEND keeps the writes of test
// processes running at once apart.
inline void Append(const std::string& name, std::string_view text) {
#ifdef ZRV_TEST_CAPTURE_DIR
    std::error_code ignored;
    std::filesystem::create_directories(ZRV_TEST_CAPTURE_DIR, ignored);
    const std::string path = std::string(ZRV_TEST_CAPTURE_DIR) + "/" + name;
    const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (descriptor < 0) return;
    while (!text.empty()) {
        const ssize_t written = write(descriptor, text.data(), text.size());
        if (written <= 0) break;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    close(descriptor);
#else
    (void)name;
    (void)text;
#endif
}

// The standard output and error of one run of `program`.
inline void Output(std::string_view program, std::string_view out, std::string_view err) {
    std::string text = "=== ";
    text.append(program).append(" (stdout, stderr)\n");
    text.append(out).append(err).append("\n");
    Append("output-" + std::to_string(getpid()) + ".log", text);
}

// The file the scan reads its keys from; it holds them, so it is not scanned.
inline constexpr char kKeysFile[] = "keys";

// A key, as hex digits, that no output may show.
inline void RegisterKey(std::string_view hex) {
    Append(kKeysFile, std::string(hex) + "\n");
}

}  // namespace test_capture
