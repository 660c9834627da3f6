/*
 * Runs one row's command against a virtual chip, judges how it ended, and builds the row for a
 * whole burn. RunRow brings the lane's chip to the row's profile, runs any set-up, adds the faults
 * and runs the command. Its result goes to Judge with the same lane and folder, since a row's
 * check may read the state that run left in the chip. A run must therefore be judged before its
 * lane runs another row.
 */
#include "fault_rows.h"

#include <cctype>


namespace fault_matrix {

namespace fs = std::filesystem;
using nlohmann::json;
using vchip_test::RunResult;

namespace {

// The manifest text in BurnRow spells out this address too, so the two must change together.
constexpr uint32_t kBl2Address = 0xfffa0000;
constexpr int kPartitionSize = 262144;
constexpr size_t kPieceSize = 4096;

// Judge asks this before it looks at the status: a report contains "err", so SaysItFailed would
// accept a sanitizer abort as a clean failure.
bool SanitizerReport(const RunResult& run) {
    for (const std::string* text : {&run.out, &run.err}) {
        for (const char* mark : {"AddressSanitizer", "LeakSanitizer", "runtime error:", "UndefinedBehaviorSanitizer"})
            if (text->find(mark) != std::string::npos) return true;
    }
    return false;
}

// Some line of the output names the failure ("[update]ERR(L654):...",
// "ZrvWriteMedia failed", "ERR[BURN]...").
bool SaysItFailed(const RunResult& run) {
    std::string text = run.out + run.err;
    // The cast to unsigned char matters because tolower is undefined for negative values, which
    // bytes above 0x7F give where char is signed.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text.find("err") != std::string::npos || text.find("fail") != std::string::npos;
}

}  // namespace

Lane::Lane(int guard_ms) { SetRunGuard(guard_ms); }

std::string Lane::Partition(const std::string& name) {
    return ReadAll(ChipStatus(0)["partitions"][name]["file"].get<std::string>());
}

RunResult Lane::RunRow(const Row& row, const json& faults, const fs::path& cwd, size_t* served) {
    if (!started_) {
        StartChips({row.profile});
        started_ = true;
    } else {
        ReloadChips({row.profile});
    }
    if (!row.setup.empty()) {
        const RunResult setup = Run(row.setup, cwd.string());
        EXPECT_EQ(setup.status, kNoResultStatus) << row.name << " set-up: " << setup.out;
        // Counted before the transcript is cleared, so that Requests() later lists the command
        // alone. Without a set-up nothing is stored here, so the caller must start the count at 0.
        if (served) *served = Requests().size();
        ClearTranscript();
    }
    // Added after the set-up, which must run without a fault.
    for (const json& fault : faults) AddFault(0, fault);
    return Run(row.command, cwd.string());
}

Judgement Judge(const Row& row, Lane& lane, const fs::path& cwd, const RunResult& run) {
    if (run.signal != 0) return {Verdict::Wrong, "ended by signal " + std::to_string(run.signal)};
    if (SanitizerReport(run)) return {Verdict::Wrong, "sanitizer report"};
    bool succeeded = run.status == 0;
    // The status cannot decide here, so the line does: 244 with the line in stdout is a failure,
    // 244 without it goes on to the data check, and any other status, even 0, is wrong.
    if (!row.failure_line.empty()) {
        if (run.status != kNoResultStatus) return {Verdict::Wrong, "status " + std::to_string(run.status)};
        succeeded = run.out.find(row.failure_line) == std::string::npos;
    }
    if (succeeded) {
        const std::string wrong = row.check(lane, cwd, run);
        if (!wrong.empty()) return {Verdict::Wrong, "reported success but " + wrong};
        return {Verdict::Recovered, ""};
    }
    if (run.status == 0) return {Verdict::Wrong, "status 0"};
    if (row.burn && run.status != kBurnFailedStatus)
        return {Verdict::Wrong, "burn status " + std::to_string(run.status)};
    if (!SaysItFailed(run)) return {Verdict::Wrong, "failed without an error message"};
    // A file left by an earlier run would count against this one, so each run needs a clean
    // folder.
    if (!row.output_file.empty() && fs::exists(cwd / row.output_file))
        return {Verdict::Wrong, "failed but left " + row.output_file};
    return {Verdict::FailedCleanly, ""};
}

Row BurnRow(const fs::path& dir, const std::string& image, const std::string& flow_dir, Lane& packer) {
    const fs::path app = dir / "app";
    const fs::path images = dir / "images";
    fs::create_directories(app / "pkgburner_config");
    fs::create_directories(images);
    fs::copy_file(vchip_test::PkgburnerBinary(), app / "pkgburner", fs::copy_options::overwrite_existing);
    fs::copy_file(vchip_test::UpdateBinary(), app / "update", fs::copy_options::overwrite_existing);
    const std::string key = (app / "pkgburner_config" / "flowpack.key").string();
    fs::remove(key);
    const RunResult keygen = packer.Run({vchip_test::FlowpackBinary(), "keygen", key});
    EXPECT_EQ(keygen.status, 0) << keygen.err;
    WriteAll(images / "bl2.bin", Bytes(kPieceSize, 7));
    WriteAll(images / "fip.bin", Bytes(kPieceSize, 8));
    WriteAll(images / "boot.img", image);
    WriteAll(images / "manifest.lua",
             "return { bl2 = { file = 'bl2.bin', address = 0xfffa0000 }, fip = 'fip.bin',\n"
             "  partitions = { { name = 'boot', file = 'boot.img' } },\n"
             "  wait = { bl2 = 1, tpl = 1 } }\n");
    const RunResult packed =
        packer.Run({vchip_test::FlowpackBinary(), "burn", "--key", key, "-o",
                    (app / "pkgburner_config" / "flowpack.zrv").string(), "--flow", flow_dir,
                    (images / "manifest.lua").string()});
    EXPECT_EQ(packed.status, 0) << packed.err;
    // The single request covers all of fip.bin, as both are kPieceSize long.
    const json chip = {{"bl2_load_address", kBl2Address},
                       {"bl2_requests", json::array({{{"offset", 0}, {"size", kPieceSize}}})},
                       {"partitions", {{"boot", kPartitionSize}}}};
    // The command points into `dir`, which must outlast the row, while the check keeps its own
    // copy of the image.
    return {"burn", chip, {}, {(app / "pkgburner").string()}, "", "", true,
            [image](Lane& lane, const fs::path&, const RunResult&) -> std::string {
                if (lane.ChipStatus(0)["stage"] != "tpl") return "the board is not in the TPL";
                return Holds(lane.Partition("boot"), image) ? "" : "partition boot does not hold the image";
            }};
}

}  // namespace fault_matrix
