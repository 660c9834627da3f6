// burn-all: burns many boards at once, one pkgburner per USB port.
#include <cstdio>
#include <string>
#include <vector>

#include "burn_process.h"
#include "driver.h"
#include "options.h"
#include "records_command.h"

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "records") {
        return records_command(std::vector<std::string>(argv + 2, argv + argc));
    }
    burn_all_options options;
    std::string error;
    if (!burn_all_parse(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
        std::fprintf(stderr, "burn-all: %s\n%s", error.c_str(), kBurnAllUsage);
        return 2;
    }
    if (options.help) {
        std::fputs(kBurnAllUsage, stdout);
        return 0;
    }
    if (options.version) {
        std::printf("burn-all %s\n", ZRV_VERSION);
        return 0;
    }
    const std::string program = burn_find_program(options.pkgburner, error);
    if (program.empty()) {
        std::fprintf(stderr, "burn-all: %s\n", error.c_str());
        return 2;
    }
    return burn_all_run(options, program);
}
