// The number reader, the lower-case copy and the progress display's arithmetic.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download_progress.h"
#include "text_numbers.h"

namespace {

// Checks a prefix-aware number reader, a lower-casing copy and the arithmetic of a progress
// display. The number rows run through one loop that compares both the value and the place where
// reading stopped. The display tests feed byte counts to a DownloadProgressInfo; the two large
// ones go through Report, which turns the captured standard output back into percents. Report
// searches for the prefix DUMP, so a progress object handed to it must be built with that prefix.
struct NumberCase {
    const char* text;
    unsigned base;
    uint64_t value;
    std::size_t stop;  // characters read
};

TEST(SimpleStrtoul, Table) {
    // Base 0 takes the base from the prefix: 010 is octal 8, and 089 stops after its 0 because 8
    // is no octal digit. A lower-case 0x needs a hex digit after it to count, and then wins even
    // over base 10, so 0x1F gives 31.
    const NumberCase cases[] = {
        {"0x1F", 0, 31, 4},      {"010", 0, 8, 3},       {"0x", 0, 0, 1},
        {"12abc", 0, 12, 2},     {"ff", 16, 255, 2},     {"0x10", 16, 16, 4},
        {"10", 16, 16, 2},       {"0X10", 0, 0, 1},      {"0xg", 0, 0, 1},
        {"089", 0, 0, 1},        {"", 0, 0, 0},          {"-1", 0, 0, 0},
        {"0x1F", 10, 31, 4},     {"4294967296", 0, 4294967296ull, 10},
        {"0xFFFFFFFFFFFFFFFF1", 0, 0xFFFFFFFFFFFFFFF1ull, 19},  // wraps, no check
    };
    for (const NumberCase& c : cases) {
        char* end = nullptr;
        EXPECT_EQ(simple_strtoul(c.text, &end, c.base), c.value) << c.text;
        // The end pointer must be set even when nothing is read, as for the empty text and -1, or
        // this difference means nothing.
        EXPECT_EQ(static_cast<std::size_t>(end - c.text), c.stop) << c.text;
    }
    EXPECT_EQ(simple_strtoul("0x20", nullptr, 0), 32u);
}

TEST(StrToLower, EveryCharacter) {
    EXPECT_EQ(strToLower("0XC000"), "0xc000");
    EXPECT_EQ(strToLower("Ab-9_Z"), "ab-9_z");
    EXPECT_EQ(strToLower(""), "");
}

// The percent lines a transfer of `total` bytes reported in `piece`-byte
// steps prints, and the percents at which the completion line comes.
struct Shown {
    std::vector<int> percents;
    std::vector<int> completions;
};

Shown Report(int64_t total, uint64_t piece, DownloadProgressInfo& progress) {
    testing::internal::CaptureStdout();
    for (uint64_t sent = 0; sent < static_cast<uint64_t>(total); sent += piece) progress.update_progress(piece);
    const std::string out = testing::internal::GetCapturedStdout();
    Shown shown;
    std::size_t at = 0;
    while ((at = out.find("DUMP %", at)) != std::string::npos) {
        at += 6;
        const int percent = std::stoi(out.substr(at));
        shown.percents.push_back(percent);
        const std::size_t line_end = out.find('\r', at);
        // Eleven characters mark a completion: a carriage return, nine backspaces and another
        // carriage return.
        if (out.compare(line_end, 11, "\r\b\b\b\b\b\b\b\b\b\r") == 0) shown.completions.push_back(percent);
    }
    return shown;
}

TEST(DownloadProgressInfo, HundredMebibytes) {
    DownloadProgressInfo progress(100ll << 20, "DUMP");
    EXPECT_EQ(progress.step(), 1048576u);
    // One percent is 1 MiB here, less than the 4 MiB between lines, so the display moves in steps
    // of 4 percent.
    EXPECT_EQ(progress.threshold(), 4194304u);
    EXPECT_EQ(progress.increment(), 4u);
    const Shown shown = Report(100ll << 20, 65536, progress);
    std::vector<int> want;
    for (int p = 4; p <= 100; p += 4) want.push_back(p);
    EXPECT_EQ(shown.percents, want);
    EXPECT_EQ(shown.completions, (std::vector<int>{96, 100}));
}

TEST(DownloadProgressInfo, OneGibibyte) {
    DownloadProgressInfo progress(1ll << 30, "DUMP");
    EXPECT_EQ(progress.step(), 10737418u);
    // 1073741824 / 100 truncates to 10737418, already above 4 MiB, so each percent gets a line.
    EXPECT_EQ(progress.threshold(), 10737418u);
    EXPECT_EQ(progress.increment(), 1u);
    const Shown shown = Report(1ll << 30, 1 << 20, progress);
    EXPECT_EQ(shown.percents.size(), 100u);
    EXPECT_EQ(shown.percents.back(), 100);
    EXPECT_EQ(shown.completions, (std::vector<int>{99, 100}));
}

TEST(DownloadProgressInfo, NothingBelowFourMebibytes) {
    DownloadProgressInfo progress(69632, "DUMP");
    testing::internal::CaptureStdout();
    progress.update_progress(65536);
    // 65536 + 4096 is the whole 69632, so even reaching the total prints nothing.
    progress.update_progress(4096);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    DownloadProgressInfo tiny(3, "DUMP");  // raised to 100: one byte a percent
    EXPECT_EQ(tiny.step(), 1u);
}

TEST(DownloadProgressInfo, CompletionLine) {
    DownloadProgressInfo progress(8ll << 20, "DUMP");
    testing::internal::CaptureStdout();
    progress.update_progress(8ull << 20);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "DUMP %100\r\b\b\b\b\b\b\b\b\b\r[DUMP]OK:<8>MB in <0>Sec\n");
}

}  // namespace
