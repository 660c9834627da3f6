// The page in a real browser: headless Chromium (one for the whole binary)
// looks at the real burn-all burning virtual boards, as an operator would.
// Screenshots of each state are kept under the build's Testing/ folder.
#include <gtest/gtest.h>

#include <memory>

#include "page_station.h"
#include "webdriver.h"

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

// Each tile's state, bar, step and message.
constexpr char kTiles[] = R"(
  const out = {};
  for (const t of document.querySelectorAll('.tile')) {
    out[t.dataset.port] = {state: t.dataset.state || '', shown: t.querySelector('.state').textContent,
      bar: Number(t.querySelector('.bar').getAttribute('aria-valuenow')),
      step: t.querySelector('.step').textContent, message: t.querySelector('.msg').textContent};
  }
  return out;
)";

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

    std::string AllEnded(std::size_t count) {
        return "const t = [...document.querySelectorAll('.tile')]; return t.length == " + std::to_string(count) +
               " && t.every(x => x.dataset.state == 'ok' || x.dataset.state == 'failed');";
    }

    static std::unique_ptr<webdriver::Browser> browser_;
};

std::unique_ptr<webdriver::Browser> PageBrowser::browser_;

// Four boards burning, one with a bootloader that refuses every media block:
// four tiles, bars that move, the faulty one FAILED at its step, the counts
// of the records.
TEST_F(PageBrowser, FourBoardsBurnAndOneFails) {
    MakePackage(1 << 20);
    const std::vector<std::string> ports = {"1-1", "1-2", "2-1.3", "2-1.4"};
    std::vector<json> boards;
    for (const std::string& port : ports) boards.push_back(Board(port, 2000000));
    boards[2]["faults"] = json::array({{{"kind", "wrong_ack"}, {"request", 0x32}, {"text", "ERR!"}, {"count", -1}}});
    StartChips(boards);
    // One board more than there are: burn-all keeps looking, and serving.
    StartBurnAll({"--boards", "5", "--wait", "600"}, true);
    browser_->Open(Url());
    ASSERT_TRUE(browser_->WaitFor("return document.querySelectorAll('.tile').length == 4;"));

    // A bar read twice while its board burns: the second value is larger.
    ASSERT_TRUE(browser_->WaitFor(
        "return [...document.querySelectorAll('.tile')].some(t => t.dataset.state == 'burning' &&"
        " Number(t.querySelector('.bar').getAttribute('aria-valuenow')) > 0);"));
    const json first = browser_->Run(kTiles);
    std::string port;
    for (const auto& [name, tile] : first.items()) {
        if (tile["state"] == "burning" && tile["bar"].get<int>() > 0) port = name;
    }
    ASSERT_FALSE(port.empty()) << first.dump();
    LookAt("burning", 4);
    const int before = first[port]["bar"];
    ASSERT_TRUE(browser_->WaitFor("return Number(document.querySelector('.tile[data-port=\"" + port +
                                  "\"] .bar').getAttribute('aria-valuenow')) > " + std::to_string(before) + ";"))
        << "the bar of " << port << " stays at " << before;

    ASSERT_TRUE(browser_->WaitFor(AllEnded(4))) << browser_->Run(kTiles).dump();
    const json last = browser_->Run(kTiles);
    for (const std::string& p : ports) {
        SCOPED_TRACE(p + ": " + last[p].dump());
        if (p == "2-1.3") {
            EXPECT_EQ(last[p]["state"], "failed");
            EXPECT_EQ(last[p]["shown"], "FAILED");
            EXPECT_EQ(last[p]["step"], "at partition boot");
            EXPECT_NE(last[p]["message"].get<std::string>().find("ERR:write data to media failed"), std::string::npos);
        } else {
            EXPECT_EQ(last[p]["state"], "ok");
            EXPECT_EQ(last[p]["bar"], 1000);
        }
    }
    LookAt("ended", 4);
    ExpectCountsOfRecords(3, 1);
    EXPECT_EQ(StopBurnAll(), 128 + SIGTERM);
}

// Sixteen boards fit the screen, each readable, and all end ok.
TEST_F(PageBrowser, SixteenBoardsFitTheScreen) {
    MakePackage(65536);
    std::vector<json> boards;
    for (int i = 1; i <= 16; ++i) boards.push_back(Board(std::to_string((i - 1) / 8 + 1) + "-" + std::to_string((i - 1) % 8 + 1)));
    StartChips(boards);
    StartBurnAll({"--boards", "17", "--wait", "600"}, true);
    browser_->Open(Url());
    ASSERT_TRUE(browser_->WaitFor("return document.querySelectorAll('.tile').length == 16;"));
    LookAt("burning", 16);
    ASSERT_TRUE(browser_->WaitFor(AllEnded(16))) << browser_->Run(kTiles).dump();
    LookAt("ended", 16);
    ExpectCountsOfRecords(16, 0);
    EXPECT_EQ(StopBurnAll(), 128 + SIGTERM);
}

}  // namespace
