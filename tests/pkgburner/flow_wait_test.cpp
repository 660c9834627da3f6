// The flow's wait on a file (wait_file_change): it ends when the file holds
// other text than the flow knew (a new devnum on the board's port), also
// when the file or its folder appears only during the wait; it ends at its
// time when nothing changes.
#include <gtest/gtest.h>
#include <lua.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "flow_wait.h"
#include "host_function_cases.h"
#include "temp_folder_test.h"

namespace {

namespace fs = std::filesystem;

class FlowWait : public TempFolderTest {
protected:
    FlowWait() : TempFolderTest("flow-wait") {}
    void SetUp() override {
        TempFolderTest::SetUp();
        if (HasFatalFailure()) return;
        fs::create_directories(folder_ / "devices");
    }

    // Written aside and renamed into place, as sysfs-like trees are updated.
    static void Publish(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file.string() + ".new") << text;
        fs::rename(file.string() + ".new", file);
    }
};

TEST_F(FlowWait, EndsAtOnceWhenTheTextIsNotTheKnownOne) {
    const fs::path file = folder_ / "devices/1-1/devnum";
    Publish(file, "5\n");
    const flow_wait_result other = flow_wait_file_change(file, std::string("4\n"), kFlowWaitMostMs);
    EXPECT_TRUE(other.changed);
    EXPECT_EQ(other.text, "5\n");
    const flow_wait_result gone = flow_wait_file_change(file, std::nullopt, kFlowWaitMostMs);
    EXPECT_TRUE(gone.changed);
    // Nothing changes and no time is given: it ends at once, unchanged.
    const flow_wait_result same = flow_wait_file_change(file, std::string("5\n"), 0);
    EXPECT_FALSE(same.changed);
    EXPECT_EQ(same.text, "5\n");
    const flow_wait_result missing = flow_wait_file_change(folder_ / "devices/1-2/devnum", std::nullopt, 0);
    EXPECT_FALSE(missing.changed);
    EXPECT_FALSE(missing.text.has_value());
}

// The board leaves and comes back: the port's folder appears during the wait
// (or before it began) with the new number; the wait ends with it.
TEST_F(FlowWait, SeesTheFolderAndFileAppear) {
    const fs::path file = folder_ / "devices/1-3/devnum";
    std::thread board([&] { Publish(file, "7\n"); });
    const flow_wait_result result = flow_wait_file_change(file, std::nullopt, kFlowWaitMostMs);
    board.join();
    EXPECT_TRUE(result.changed);
    EXPECT_EQ(result.text, "7\n");
}

TEST_F(FlowWait, SeesTheFileReplaced) {
    const fs::path file = folder_ / "devices/1-3/devnum";
    Publish(file, "7\n");
    std::thread board([&] { Publish(file, "8\n"); });
    const flow_wait_result result = flow_wait_file_change(file, std::string("7\n"), kFlowWaitMostMs);
    board.join();
    EXPECT_TRUE(result.changed);
    EXPECT_EQ(result.text, "8\n");
}

// As the flow calls them.
TEST_F(FlowWait, HostFunctions) {
    const fs::path file = folder_ / "devices/1-1/devnum";
    Publish(file, "5\n");
    const std::string path = file.string();
    ExpectHostFunctionCases({
        {"local t, c = wait_file_change('" + path + "', '4\\n', 5000) return t .. tostring(c)", "5\ntrue"},
        {"local t, c = wait_file_change('" + path + "', '5\\n', 0) return t .. tostring(c)", "5\nfalse"},
        {"local t, c = wait_file_change('" + path + "x', nil, 0) return tostring(t) .. tostring(c)", "nilfalse"},
        {"local t, c = wait_file_change('" + path + "x', 'a', -3) return tostring(t) .. tostring(c)", "niltrue"},
        {"return math.type(monotonic_clock())", "float"},
        {"local a = monotonic_clock() return tostring(monotonic_clock() >= a)", "true"},
    });
}

}  // namespace
