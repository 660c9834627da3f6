// Assertions on the control transfers of a transcript, shared by the device
// tests: each expected transfer is written as one row of setup fields.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vchip_test {

// Expected setup of one control transfer. Empty data means an empty data
// stage; nullopt skips the data comparison (e.g. IN replies of the chip).
struct Control {
    int request_type;
    int request;
    int value;
    int index;
    int length;
    int timeout;
    std::optional<std::string> data = std::nullopt;
};

// The "control" entries among `entries`, in order.
inline std::vector<nlohmann::json> ControlEntries(const std::vector<nlohmann::json>& entries) {
    std::vector<nlohmann::json> controls;
    for (const nlohmann::json& entry : entries)
        if (entry["op"] == "control") controls.push_back(entry);
    return controls;
}

inline void ExpectControl(const nlohmann::json& entry, const Control& want) {
    EXPECT_EQ(entry["bmRequestType"], want.request_type) << entry.dump();
    EXPECT_EQ(entry["bRequest"], want.request) << entry.dump();
    EXPECT_EQ(entry["wValue"], want.value) << entry.dump();
    EXPECT_EQ(entry["wIndex"], want.index) << entry.dump();
    EXPECT_EQ(entry["wLength"], want.length) << entry.dump();
    EXPECT_EQ(entry["timeout"], want.timeout) << entry.dump();
    if (want.data) {
        EXPECT_EQ(entry["data"], *want.data) << entry.dump();
    }
}

// Exactly these control transfers among `entries`, in this order.
inline void ExpectControls(const std::vector<nlohmann::json>& entries,
                           const std::vector<Control>& want) {
    const std::vector<nlohmann::json> got = ControlEntries(entries);
    ASSERT_EQ(got.size(), want.size()) << nlohmann::json(got).dump();
    for (std::size_t i = 0; i < want.size(); ++i) ExpectControl(got[i], want[i]);
}

}  // namespace vchip_test
