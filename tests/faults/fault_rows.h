// What a fault-matrix cell runs and how it is judged: a row (one command, its
// chip and how to check its data after a success), a lane (a daemon of its
// own, reloaded per run, so that cells run side by side in threads) and the
// verdict of one run. Shared by the fault matrix and the soak run.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_files.h"
#include "vchip_harness.h"

namespace fault_matrix {

// The exit status of an update command that reports no result (-1036).
inline constexpr int kNoResultStatus = 244;
// pkgburner's status when the flow fails.
inline constexpr int kBurnFailedStatus = 207;

using test_files::Holds;
using test_files::ReadAll;
using test_files::WriteAll;
inline std::string Bytes(size_t count, unsigned seed) { return test_files::RandomBytes(count, seed); }

class Lane;

// One command of the matrix.
struct Row {
    std::string name;
    nlohmann::json profile;
    std::vector<std::string> setup;    // an update run before the command, without fault
    std::vector<std::string> command;  // the whole argv
    std::string output_file;           // must not be left behind by a failure
    // For tplcmd and down, whose status reads 244 whatever happens: the line
    // that shows a failure (its absence shows success).
    std::string failure_line;
    bool burn = false;
    // After a success: "" when the data are right, else what is wrong.
    std::function<std::string(Lane&, const std::filesystem::path& cwd, const vchip_test::RunResult&)> check;
};

// A fixture of its own per worker thread: its own daemon, reloaded per run.
class Lane : public vchip_test::VchipFixture {
public:
    explicit Lane(int guard_ms);
    void TestBody() override {}
    using VchipFixture::AddFault;
    using VchipFixture::ChipStatus;
    using VchipFixture::Dir;
    using VchipFixture::Requests;
    using VchipFixture::Run;
    using VchipFixture::StateDir;

    std::string Partition(const std::string& name);
    // Starts (first call) or reloads the chip of the row and runs it, with
    // `faults` added before the command. `served` receives the number of
    // requests the set-up run made.
    vchip_test::RunResult RunRow(const Row& row, const nlohmann::json& faults, const std::filesystem::path& cwd,
                                 size_t* served = nullptr);

private:
    bool started_ = false;
};

enum class Verdict { FailedCleanly, Recovered, Wrong };

struct Judgement {
    Verdict verdict = Verdict::Wrong;
    std::string why;  // for Wrong
};

// A run passes when it ended by itself (no signal, no sanitizer report) and
// either failed and said so (a non-zero status, the failure line of a row
// that has one, an error message, no output file left) or succeeded with the
// right data.
Judgement Judge(const Row& row, Lane& lane, const std::filesystem::path& cwd, const vchip_test::RunResult& run);

// The burn: pkgburner with the flows/burn package beside update in `dir`,
// one BL2 piece and one plain partition "boot" holding `image`, verified.
Row BurnRow(const std::filesystem::path& dir, const std::string& image, const std::string& flow_dir,
            Lane& packer);

}  // namespace fault_matrix
