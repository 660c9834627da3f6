// The page in a real browser: headless Chromium (one for the whole binary)
// looks at the real burn-all --station burning virtual boards as they are
// plugged in and pulled out, as an operator would. Screenshots of each state
// are kept under the build's Testing/ folder.
#include <gtest/gtest.h>

#include <memory>
#include <regex>

#include "page_station.h"
#include "webdriver.h"
#include "build_tree.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kWidth = 1366;
constexpr int kHeight = 768;

// The tiles as the page lays them out, and the page's own size.
constexpr char kLayout[] = R"(
  const tiles = [...document.querySelectorAll('.tile')].map(t => {
    const r = t.getBoundingClientRect();
    return {port: t.dataset.port, x: r.left, y: r.top, w: r.width, h: r.height,
            font: parseFloat(getComputedStyle(t.querySelector('.state')).fontSize),
            clipped: t.scrollHeight > t.clientHeight + 1 || t.scrollWidth > t.clientWidth + 1};
  });
  return {tiles, width: innerWidth, height: innerHeight,
          scroll: document.documentElement.scrollHeight};
)";

// Each tile's state, bar (its unit, value and what it counts), step,
// message and counts.
constexpr char kTiles[] = R"(
  const out = {};
  for (const t of document.querySelectorAll('.tile')) {
    const bar = t.querySelector('.bar');
    out[t.dataset.port] = {state: t.dataset.state || '', shown: t.querySelector('.state').textContent,
      unit: bar.dataset.unit || '', bar: Number(bar.getAttribute('aria-valuenow')),
      max: Number(bar.getAttribute('aria-valuemax')), transfer: t.querySelector('.bytes').textContent,
      step: t.querySelector('.step').textContent, message: t.querySelector('.msg').textContent,
      counts: t.querySelector('.counts').textContent};
  }
  return out;
)";

// Chip ids of 12 hex bytes, one per board, in page 1 at bytes 20 to 31: the
// station tells a new board from the one it has just burned by its chip id.
std::string ChipId(int chip) {
    char text[32];
    std::snprintf(text, sizeof text, "5eed%020x", 0x2000 + chip);
    return text;
}
json Pages(int chip) { return {{"1", std::string(40, '0') + ChipId(chip) + std::string(64, '0')}}; }

class PageBrowser : public page_test::PageStation {
protected:
    // A browser profile of its own: ctest runs the tests of this binary as
    // processes side by side, and Chromium lets one process only use a profile.
    static fs::path Profile() { return fs::temp_directory_path() / ("page-chromium-" + std::to_string(::getpid())); }
    static void SetUpTestSuite() { browser_ = std::make_unique<webdriver::Browser>(Profile(), kWidth, kHeight); }
    static void TearDownTestSuite() {
        browser_.reset();
        fs::remove_all(Profile());
    }

    void SetUp() override {
        if (!browser_->error().empty()) GTEST_SKIP() << browser_->error();
    }

    // Saves the screenshot of `state` and checks the layout: every tile
    // inside the window, none over another, none cut, the state text big.
    void LookAt(const std::string& state, std::size_t tiles) {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        const std::string png = browser_->Screenshot();
        fs::create_directories(PAGE_ARTIFACTS);
        test_files::WriteAll(fs::path(PAGE_ARTIFACTS) / (name + "-" + state + ".png"), png);
        int width = 0, height = 0;
        ASSERT_TRUE(webdriver::PngSize(png, width, height)) << "not a PNG";
        const json layout = browser_->Run(kLayout);
        EXPECT_EQ(width, layout["width"].get<int>());
        EXPECT_EQ(height, layout["height"].get<int>());
        // A window of 1366 x 768, the browser's frame included.
        EXPECT_LE(width, kWidth);
        EXPECT_LE(height, kHeight);
        EXPECT_LE(layout["scroll"].get<int>(), height) << "the page scrolls";
        const json& rects = layout["tiles"];
        ASSERT_EQ(rects.size(), tiles) << layout.dump();
        for (std::size_t i = 0; i < rects.size(); ++i) {
            const json& a = rects[i];
            SCOPED_TRACE(a.dump());
            EXPECT_GE(a["x"].get<double>(), 0);
            EXPECT_GE(a["y"].get<double>(), 0);
            EXPECT_LE(a["x"].get<double>() + a["w"].get<double>(), width);
            EXPECT_LE(a["y"].get<double>() + a["h"].get<double>(), height);
            // Readable from a metre away, and all of it shown.
            EXPECT_GE(a["font"].get<double>(), 24);
            EXPECT_EQ(a["clipped"], false);
            for (std::size_t j = i + 1; j < rects.size(); ++j) {
                const json& b = rects[j];
                const bool apart = a["x"].get<double>() + a["w"].get<double>() <= b["x"].get<double>() ||
                                   b["x"].get<double>() + b["w"].get<double>() <= a["x"].get<double>() ||
                                   a["y"].get<double>() + a["h"].get<double>() <= b["y"].get<double>() ||
                                   b["y"].get<double>() + b["h"].get<double>() <= a["y"].get<double>();
                EXPECT_TRUE(apart) << "overlaps " << b.dump();
            }
        }
    }

    // The counts at the top are those of the records.
    void ExpectCountsOfRecords(long ok, long failed) {
        const json records = Records();
        ASSERT_TRUE(records.is_array());
        long recorded_ok = 0, recorded_failed = 0;
        for (const json& r : records) {
            recorded_ok += r["result"] == "ok";
            recorded_failed += r["result"] == "failed";
        }
        EXPECT_EQ(recorded_ok, ok);
        EXPECT_EQ(recorded_failed, failed);
        const json counts = browser_->Run(
            "return [document.getElementById('burned').textContent, document.getElementById('failed').textContent,"
            " document.getElementById('yield').textContent];");
        EXPECT_EQ(counts[0], std::to_string(recorded_ok));
        EXPECT_EQ(counts[1], std::to_string(recorded_failed));
        char yield[32];
        std::snprintf(yield, sizeof yield, "%.1f %%", 100.0 * recorded_ok / (recorded_ok + recorded_failed));
        EXPECT_EQ(counts[2], yield);
    }

    void Vchip(const std::string& command, int chip) {
        const vchip_test::RunResult run =
            Run({vchip_test::VchipBinary(), command, "--dir", StateDir(), "--chip", std::to_string(chip)});
        ASSERT_EQ(run.status, 0) << command << " " << chip << ": " << run.err;
    }

    std::string AllEnded(std::size_t count) {
        return "const t = [...document.querySelectorAll('.tile')]; return t.length == " + std::to_string(count) +
               " && t.every(x => x.dataset.state == 'ok' || x.dataset.state == 'failed');";
    }

    static std::unique_ptr<webdriver::Browser> browser_;
};

std::unique_ptr<webdriver::Browser> PageBrowser::browser_;

// A station of four ports, one board with a bootloader that refuses every
// media block: four tiles, a bar that moves in bytes, the faulty one FAILED
// at its step; then a board pulled out (its tile waits) and another plugged
// in on its port: the counts at the top are the shift's, those of the records.
TEST_F(PageBrowser, StationOfFourBoardsOneFails) {
    // Paced links: each transfer takes about two seconds, read by the page
    // a few times a second. update tells a write's progress every 4 MiB, so
    // the partition holds three of them.
    MakePackage(12 << 20);
    const std::vector<std::string> ports = {"1-1", "1-2", "2-1.3", "2-1.4"};
    std::vector<json> boards;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        boards.push_back(Board(ports[i], 6000000));
        boards.back()["pages"] = Pages(static_cast<int>(i));
    }
    boards[2]["faults"] = json::array({{{"kind", "wrong_ack"}, {"request", 0x32}, {"text", "ERR!"}, {"count", -1}}});
    // The next board for the first port, off the bus until the test plugs it in.
    boards.push_back(Board(ports[0]));
    boards.back()["pages"] = Pages(4);
    boards.back()["plugged"] = false;
    StartChips(boards);
    StartBurnAll({"--station"}, true);
    browser_->Open(Url());
    ASSERT_TRUE(browser_->WaitFor("return document.querySelectorAll('.tile').length == 4;"));

    // A bar read twice while its partition is written or read back: the
    // second value, in bytes of the same transfer, is larger. (Not the
    // faulty board's: its write stops at 0.)
    const std::string early =
        "return [...document.querySelectorAll('.tile')].some(t => { const b = t.querySelector('.bar');"
        " return t.dataset.port != '2-1.3' && t.dataset.state == 'burning' && b.dataset.unit == 'bytes' &&"
        " Number(b.getAttribute('aria-valuenow')) < Number(b.getAttribute('aria-valuemax')) / 2; });";
    ASSERT_TRUE(browser_->WaitFor(early)) << browser_->Run(kTiles).dump();
    const json first = browser_->Run(kTiles);
    std::string port;
    for (const auto& [name, tile] : first.items()) {
        if (name != "2-1.3" && tile["state"] == "burning" && tile["unit"] == "bytes" &&
            tile["bar"].get<double>() < tile["max"].get<double>() / 2) {
            port = name;
        }
    }
    ASSERT_FALSE(port.empty()) << first.dump();
    const json& tile = first[port];
    SCOPED_TRACE(port + ": " + tile.dump());
    // "boot write 1.0/4.0 MiB 2.1 MB/s", the rate once it is known.
    const std::string label = tile["transfer"];
    EXPECT_TRUE(std::regex_match(label, std::regex("boot (write|read) [0-9]+\\.[0-9]/12\\.0 MiB( [0-9.]+ MB/s)?")))
        << label;
    EXPECT_EQ(tile["max"], 12 << 20);
    LookAt("burning", 4);
    const std::string phase = label.substr(0, label.find(' ', 5));
    const std::string bar = "document.querySelector('.tile[data-port=\"" + port + "\"] .bar')";
    ASSERT_TRUE(browser_->WaitFor("const b = " + bar + "; return b.dataset.unit == 'bytes' && " +
                                  "b.getAttribute('aria-valuetext').startsWith('" + phase + " ') && " +
                                  "Number(b.getAttribute('aria-valuenow')) > " + std::to_string(tile["bar"].get<long>()) + ";"))
        << "the bar of " << port << " stays at " << tile["bar"] << ": " << browser_->Run(kTiles)[port].dump();

    ASSERT_TRUE(browser_->WaitFor(AllEnded(4))) << browser_->Run(kTiles).dump();
    const json last = browser_->Run(kTiles);
    for (const std::string& p : ports) {
        SCOPED_TRACE(p + ": " + last[p].dump());
        if (p == "2-1.3") {
            EXPECT_EQ(last[p]["state"], "failed");
            EXPECT_EQ(last[p]["shown"], "FAILED");
            EXPECT_EQ(last[p]["step"], "at partition boot");
            EXPECT_NE(last[p]["message"].get<std::string>().find("ERR:write data to media failed"), std::string::npos);
            EXPECT_EQ(last[p]["counts"], "0 ok · 1 failed");
        } else {
            EXPECT_EQ(last[p]["state"], "ok");
            EXPECT_EQ(last[p]["unit"], "steps");
            EXPECT_EQ(last[p]["bar"], 1000);
            EXPECT_EQ(last[p]["transfer"], "");
        }
    }
    LookAt("ended", 4);
    ExpectCountsOfRecords(3, 1);
    // The package in use: its file, its flow and its digest.
    const std::string sha256 =
        Run({"/bin/sh", "-c", "sha256sum < \"$0\"", (app_ / "pkgburner_config/flowpack.zrv").string()}).out;
    EXPECT_EQ(browser_->Run("return document.getElementById('package').textContent;"),
              "package: flowpack.zrv (burn) · " + sha256.substr(0, 12));

    // The first board pulled out: its port waits. The next one plugged in is
    // burned; the port's counts and those at the top take it in.
    Vchip("unplug", 0);
    ASSERT_TRUE(browser_->WaitFor("return document.querySelector('.tile[data-port=\"1-1\"]').dataset.state == 'waiting';"))
        << browser_->Run(kTiles).dump();
    LookAt("waiting", 4);
    Vchip("plug", 4);
    ASSERT_TRUE(browser_->WaitFor("const t = document.querySelector('.tile[data-port=\"1-1\"]');"
                                  " return t.dataset.state == 'ok' && t.querySelector('.counts').textContent == '2 ok · 0 failed';"))
        << browser_->Run(kTiles).dump();
    ExpectCountsOfRecords(4, 1);
    EXPECT_EQ(browser_->Run(kTiles)["2-1.3"]["counts"], "0 ok · 1 failed") << "the failed board was burned again";
    EXPECT_EQ(StopBurnAll(), 128 + SIGTERM);
    EXPECT_NE(station_.Out().find("burn-all: station: 5 burn(s) on 4 port(s): 4 ok, 1 failed, 0 interrupted\n"),
              std::string::npos)
        << station_.Out();
}

// Sixteen ports of a station fit the screen, each readable, and all end ok.
TEST_F(PageBrowser, StationOfSixteenBoardsFitsTheScreen) {
    MakePackage(65536);
    std::vector<json> boards;
    for (int i = 0; i < 16; ++i) {
        boards.push_back(Board(std::to_string(i / 8 + 1) + "-" + std::to_string(i % 8 + 1)));
        boards.back()["pages"] = Pages(i);
    }
    StartChips(boards);
    StartBurnAll({"--station"}, true);
    browser_->Open(Url());
    ASSERT_TRUE(browser_->WaitFor("return document.querySelectorAll('.tile').length == 16;"));
    LookAt("burning", 16);
    ASSERT_TRUE(browser_->WaitFor(AllEnded(16))) << browser_->Run(kTiles).dump();
    LookAt("ended", 16);
    ExpectCountsOfRecords(16, 0);
    EXPECT_EQ(StopBurnAll(), 128 + SIGTERM);
}

}  // namespace
