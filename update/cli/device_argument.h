// Reading the optional device word (word 2) of the command line.
#pragma once

namespace zrv::cli {

// Device number meaning "none chosen by number" (a "path-" name is used).
constexpr int kNoDeviceNumber = -2;
// Highest device number the command line accepts.
constexpr int kMaxDeviceNumber = 16;
// Longest accepted "dev" word: "dev" and at most two characters.
constexpr int kMaxDevWordLength = 5;

enum class DeviceArgumentKind {
    Number,     // "devN", "dev" or no device word: select by number
    Path,       // "path-NAME": select by name
    Malformed,  // "dev" word too long, or not "dev" and digits only
    TooLarge,   // number above kMaxDeviceNumber
};

struct DeviceArgument {
    DeviceArgumentKind kind = DeviceArgumentKind::Number;
    int number = 0;              // device number, kNoDeviceNumber for Path
    const char* path = nullptr;  // device name for Path (points into argv)
    int first_word = 0;          // index of the sub-command's first own word
    int count = 0;               // number of the sub-command's own words
};

// Classifies word 2 of argv (argc words in all). Never reads beyond argv[argc].
DeviceArgument parse_device_argument(int argc, char* const* argv);

// The device word of `down` and the mass-storage commands: exactly "dev" and
// one decimal digit. The number, or -1 for any other word.
int short_device_word(const char* word);

}  // namespace zrv::cli
