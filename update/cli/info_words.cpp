// `--help`, `-h` and `--version`. The help words are looked for in every
// position, whatever the sub-command: a sub-command must never act on a device
// or take "--help" as a file name when the user only asked how to use it.
#include "info_words.h"

#include <cstdio>
#include <cstring>

#include "update_cli.h"

namespace zrv::cli {

bool answer_info_words(int argc, char** argv) {
    for (int index = 1; index < argc; ++index) {
        if (std::strcmp(argv[index], "--help") == 0 || std::strcmp(argv[index], "-h") == 0) {
            update_help();
            return true;
        }
    }
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("update %s\n", ZRV_VERSION);
        return true;
    }
    return false;
}

}  // namespace zrv::cli
