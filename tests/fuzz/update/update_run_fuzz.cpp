// Fuzz entry for a whole run of `update`: its command line and everything the
// device answers. The input is
//   byte 0:  the number of words after the program name (mod 8, plus 1);
//   then:    the words, each ended by a zero byte;
//   the rest: the device's script (scripted_usb.h): the outcome and reply
//            bytes of each transfer in turn.
// The run works in a folder of its own holding an image "img", a sparse image
// "sparse.img", a password file "pw" and a verify file "verify", made afresh
// for every input; words holding '/' are refused, so nothing outside that
// folder is touched. Every run must end, report a result, and leave the
// sanitizers silent.
#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "scripted_usb.h"
#include "update_dispatch.h"

namespace {

constexpr std::size_t kMaxInput = 1u << 16;
constexpr std::size_t kMaxWordsAfterProgram = 8;

void write_file(const char* name, const std::string& bytes) {
    FILE* file = std::fopen(name, "wb");
    fuzz::Require(file != nullptr, "the run's folder takes files");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

void make_files() {
    std::string image(3000, '\0');
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
    write_file("img", image);
    // Sparse header: magic, version 1.0, header sizes 28 and 12, 4 KiB blocks.
    const unsigned char sparse[28] = {0x3A, 0xFF, 0x26, 0xED, 1, 0, 0, 0, 28, 0, 12, 0, 0, 16};
    write_file("sparse.img", std::string(reinterpret_cast<const char*>(sparse), sizeof sparse));
    write_file("pw", "0123456789abcdef");
    write_file("verify", "sha1sum 0123456789abcdef");
}

void clear_folder() {
    DIR* folder = opendir(".");
    fuzz::Require(folder != nullptr, "the run's folder can be listed");
    while (const dirent* entry = readdir(folder)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) unlink(entry->d_name);
    }
    closedir(folder);
}

char g_folder[] = "/tmp/update-run-fuzz-XXXXXX";

void remove_folder() {
    clear_folder();
    rmdir(g_folder);
}

// The runs' own folder, made at the first input (after the corpus folders
// named on the command line were read) and removed at exit.
void enter_folder() {
    static const bool entered = [] {
        fuzz::Require(mkdtemp(g_folder) != nullptr && chdir(g_folder) == 0, "a folder for the runs");
        std::atexit(remove_folder);
        return true;
    }();
    (void)entered;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > kMaxInput) return 0;
    const std::size_t wanted = data[0] % kMaxWordsAfterProgram + 1;
    std::vector<std::string> words = {"update"};
    std::size_t at = 1;
    while (words.size() <= wanted && at < size) {
        const void* end = std::memchr(data + at, 0, size - at);
        if (end == nullptr) return 0;
        const std::size_t length = static_cast<const uint8_t*>(end) - (data + at);
        words.emplace_back(reinterpret_cast<const char*>(data + at), length);
        if (words.back().find('/') != std::string::npos) return 0;
        at += length + 1;
    }
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    const std::vector<uint8_t> script(data + at, data + size);
    enter_folder();
    clear_folder();
    make_files();
    fuzz::ScriptUsb(script.data(), script.size());
    zrv::cli::run_update(static_cast<int>(words.size()), argv.data());
    std::fflush(stdout);
    return 0;
}
