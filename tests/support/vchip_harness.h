// Test fixture for every device test: starts a virtual-chip daemon in a fresh
// temporary folder, runs real binaries against it (libusb-0.1 pointed at the
// virtual devfs, the usbfs bridge preloaded, virtual time on), and hands the
// test the program's output, its exit status and the parsed transcript.
//
// Transcript entries are JSON objects, one per event, in wire order. Every
// entry has "chip" (index of the chip in the profile list) and "op":
//   "open", "close"                       the device file was opened / closed
//                                         (opens that only scan the bus, reading
//                                         descriptors, are not recorded)
//   "claim", "release"                    + "interface"
//   "reset"                               + "result"
//   "control"  + "bmRequestType", "bRequest", "wValue", "wIndex", "wLength",
//              "timeout" (ms), "data" (hex: bytes sent for OUT, bytes returned
//              for IN), "result" (byte count, or negative errno)
//   "bulk"     one URB: + "endpoint" (129 or 2), "length" (buffer size),
//              "data" (hex: sent or returned bytes), "result", "timeout"
// Numbers are plain JSON integers; hex is lower case without separators.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vchip_test {

struct RunResult {
    int status = -1;  // exit status as a shell sees it (0..255); 128+N for signal N
    int signal = 0;   // the signal that ended the program (N above), 0 when it exited
    std::string out;  // everything written to stdout
    std::string err;  // everything written to stderr
};

// Absolute paths of the built programs (fixed at build time).
std::string UpdateBinary();
std::string PkgburnerBinary();
std::string FlowpackBinary();
std::string VchipBinary();

class VchipFixture : public ::testing::Test {
protected:
    VchipFixture();
    ~VchipFixture() override;
    void TearDown() override;

    // Starts one daemon that hosts one chip per profile (the JSON format of
    // `vchip start --profile`, see vchip/README.md). An empty profile is a
    // boot-ROM chip on bus 1 with default contents. Fails the test on error.
    void StartChips(const std::vector<nlohmann::json>& profiles);
    void StartChip(const nlohmann::json& profile = nlohmann::json::object());
    // Replaces the running daemon's chips by fresh ones from these profiles
    // (memory, partitions, faults, device numbers) and clears the transcript.
    void ReloadChips(const std::vector<nlohmann::json>& profiles);

    // Runs argv in the vchip environment with stdin from /dev/null and the
    // test's folder as working directory (unless cwd is given). `extra_env`
    // ("NAME=value") is added to the environment, or replaces a variable of it.
    RunResult Run(const std::vector<std::string>& argv, const std::string& cwd = "",
                  const std::vector<std::string>& extra_env = {});
    // UpdateBinary() followed by args.
    RunResult RunUpdate(const std::vector<std::string>& args);
    // A program still running after this long is killed and the test fails
    // (default 120 s): a guard against a hung conversation, not a timing check.
    void SetRunGuard(int milliseconds);

    // Transcript entries since the start or the last ClearTranscript().
    std::vector<nlohmann::json> Transcript();
    // Only the "control" and "bulk" entries.
    std::vector<nlohmann::json> Requests();
    void ClearTranscript();

    // Live state of chip `index` as the daemon reports it (`vchip status`).
    nlohmann::json ChipStatus(int index = 0);

    // A temporary folder that belongs to this test (removed in TearDown).
    std::string Dir() const;
    // The virtual devfs folder (what USB_DEVFS_PATH points to).
    std::string DevfsPath() const;
    // Environment lines of `vchip env` as name=value pairs.
    std::vector<std::string> Environment() const;

    // Keep only the first `bytes` of each bulk URB's data in the transcript
    // (entries then carry "data_truncated": true). Call before StartChips.
    void SetTranscriptDataCap(uint32_t bytes);
    // Adds a fault (an item of a profile's "faults") to a running chip.
    void AddFault(int chip, const nlohmann::json& fault);
    // The daemon's state folder (what `vchip --dir` names) and transcript file.
    std::string StateDir() const;
    std::string TranscriptPath() const;
    // Stops the daemon now (TearDown does it otherwise); fails the test if
    // it does not stop.
    void StopChips();

protected:
    // Used by SharedVchipFixture: StartChips reloads the suite's daemon.
    void ShareDaemonWithSuite();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The same fixture with one daemon per test suite (in one test process): the
// first StartChips starts it, later ones reload it with the test's profiles,
// so every test still begins with fresh chips (memory, partitions, faults,
// device numbers) and a transcript that holds only its own requests. Dir()
// stays the test's own folder. A different transcript data cap, or
// StopChips, ends the shared daemon; the next StartChips starts a new one.
class SharedVchipFixture : public VchipFixture {
protected:
    SharedVchipFixture() { ShareDaemonWithSuite(); }
    static void TearDownTestSuite();
};

}  // namespace vchip_test
