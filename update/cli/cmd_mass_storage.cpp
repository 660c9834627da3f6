// `update msdev | msget | msset`: commands for a mass-storage device, a type
// that discovery does not support, so they end without effect.
#include <cstdio>
#include <cstring>

#include "channel_commands.h"
#include "console.h"
#include "device_argument.h"
#include "update_cli.h"

namespace zrv::cli {

namespace {

constexpr std::size_t kMassStorageNameSize = 5;

bool begins_with_dev(const char* word) { return std::strncmp(word, "dev", 3) == 0; }

// "devN" with N one digit: the device number, else -1 (message printed).
int device_word_number(const char* word) {
    const int number = short_device_word(word);
    if (number < 0) std::printf("please input dev_no like 'dev0'\n");
    return number;
}

void scan_mass_storage(int device_number) {
    char ms_name[kMassStorageNameSize] = {};
    void* device = nullptr;
    if (update_scan(&device, 0, device_number, ms_name) != 0) std::printf("can not find device\n");
}

}  // namespace

int mass_storage_command(int argc, char** argv, bool set_command) {
    int device_number = 0;
    if (!set_command) {
        if (argc == 3) {
            device_number = device_word_number(argv[2]);
            if (device_number < 0) return kExitCodeUnreported;
        } else if (argc != 2) {
            update_help();
            return 0;
        }
    } else {
        if (argc == 4) {
            device_number = device_word_number(argv[2]);
            if (device_number < 0) return kExitCodeUnreported;
        } else if (argc != 3) {
            update_help();
            return kExitCodeUnreported;
        }
        const char* text = argv[argc - 1];
        if (argc == 3 && begins_with_dev(text)) {
            std::printf("if you want input cmd \"%s\" (Y/N): ", text);
            std::fflush(stdout);
            // A closed standard input reads as EOF: no.
            const int answer = std::getchar();
            if (answer != 'y' && answer != 'Y') return kExitCodeUnreported;
        }
    }
    scan_mass_storage(device_number);
    return kExitCodeUnreported;
}

}  // namespace zrv::cli
