// burn-all's page in headless Chromium, for the page benchmark:
//   page_paint paint URL RUNS   opens URL RUNS times in one browser; prints
//                               each load's first-contentful-paint time (ms,
//                               the browser's own performance entry)
//   page_paint lags FILE TILES  starts the browser, prints "ready", waits for
//                               FILE to hold the page's URL, opens it and
//                               stays until TILES tiles all show ok or
//                               FAILED; prints how late each change was drawn
//                               (ms, from the time the station made its view),
//                               one a line
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "webdriver.h"

int main(int argc, char** argv) {
    const std::string mode = argc == 4 ? argv[1] : "";
    if (mode != "paint" && mode != "lags") {
        std::fprintf(stderr, "usage: page_paint paint URL RUNS | page_paint lags URL TILES\n");
        return 2;
    }
    const std::string url = argv[2];
    const int count = std::atoi(argv[3]);
    const std::filesystem::path profile =
        std::filesystem::temp_directory_path() / ("page-paint-" + std::to_string(::getpid()));
    int status = 0;
    {
        webdriver::Browser browser(profile, 1366, 768);
        if (!browser.error().empty()) {
            std::fprintf(stderr, "page_paint: %s\n", browser.error().c_str());
            status = 1;
        }
        for (int run = 0; status == 0 && mode == "paint" && run < count; ++run) {
            browser.Open("about:blank");
            browser.Open(url);
            // The entry is made once the paint is done, which may follow the load.
            browser.WaitFor("return performance.getEntriesByName('first-contentful-paint').length > 0;",
                            std::chrono::seconds(30));
            const nlohmann::json paint = browser.Run(
                "const e = performance.getEntriesByName('first-contentful-paint'); return e.length ? e[0].startTime : -1;");
            if (!paint.is_number() || paint.get<double>() < 0) {
                std::fprintf(stderr, "page_paint: no paint entry: %s\n", paint.dump().c_str());
                status = 1;
                break;
            }
            std::printf("%.1f\n", paint.get<double>());
        }
        if (status == 0 && mode == "lags") {
            std::printf("ready\n");
            std::fflush(stdout);
            std::string address;
            while (address.empty()) {
                std::ifstream file(url);
                std::getline(file, address);
                if (address.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            browser.Open(address);
            const std::string ended = "const t = [...document.querySelectorAll('.tile')]; return t.length == " +
                                      std::to_string(count) +
                                      " && t.every(x => x.dataset.state == 'ok' || x.dataset.state == 'failed');";
            if (!browser.WaitFor(ended, std::chrono::seconds(600))) {
                std::fprintf(stderr, "page_paint: the boards did not end\n");
                status = 1;
            }
            for (const nlohmann::json& lag : browser.Run("return window.burnAllLags || [];")) {
                std::printf("%.0f\n", lag.get<double>());
            }
        }
    }
    std::filesystem::remove_all(profile);
    return status;
}
