// burn-all: burns many boards at once, one pkgburner per USB port.
#include <cstdio>
#include <string>
#include <vector>

#include "board_list.h"
#include "dashboard_command.h"
#include "burn_process.h"
#include "driver.h"
#include "options.h"
#include "records_command.h"

// Exit status 2 means the command line or a program lookup failed; otherwise the called command's
// own result is passed on. A subcommand counts only as the first word and gets the words after it,
// so "burn-all records --help" hands over just "--help".
int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "records") {
        return records_command(std::vector<std::string>(argv + 2, argv + argc));
    }
    if (argc > 1 && std::string(argv[1]) == "dashboard") {
        return dashboard_command(std::vector<std::string>(argv + 2, argv + argc));
    }
    burn_all_options options;
    std::string error;
    if (!burn_all_parse(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
        std::fprintf(stderr, "burn-all: %s\n%s", error.c_str(), kBurnAllUsage);
        return 2;
    }
    // Tested after the whole line has parsed, so a bad word beside --help still ends with status
    // 2.
    if (options.help) {
        std::fputs(kBurnAllUsage, stdout);
        return 0;
    }
    if (options.version) {
        std::printf("burn-all %s\n", ZRV_VERSION);
        return 0;
    }
    // An empty result is not reported yet, because --list can do without a pkgburner unless one
    // was named.
    const std::string program = burn_find_program(options.pkgburner, error);
    if (options.list) {
        // The list needs update only: without a pkgburner it is looked for
        // beside burn-all and on PATH.
        if (program.empty() && !options.pkgburner.empty()) {
            std::fprintf(stderr, "burn-all: %s\n", error.c_str());
            return 2;
        }
        // program may be empty here.
        const std::string update = burn_find_update(program);
        if (update.empty()) {
            std::fprintf(stderr, "burn-all: no update beside pkgburner, beside burn-all or on PATH\n");
            return 2;
        }
        return burn_all_list(options, update);
    }
    if (program.empty()) {
        std::fprintf(stderr, "burn-all: %s\n", error.c_str());
        return 2;
    }
    return burn_all_run(options, program);
}
