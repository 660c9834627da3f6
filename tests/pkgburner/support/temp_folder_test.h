// Base of the unit-test fixtures that need a folder of their own: a fresh
// folder under the system's temporary folder, removed with everything in it
// after the test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

class TempFolderTest : public ::testing::Test {
protected:
    // `prefix` names the folder (prefix.XXXXXX), so a leftover tells whose it is.
    explicit TempFolderTest(const char* prefix) : prefix_(prefix) {}

    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix_ + ".XXXXXX")).string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }

    std::filesystem::path folder_;

private:
    std::string prefix_;
};
