// Soak run: many small burns (pkgburner with flows/burn driving update)
// through the virtual chip, each with random faults drawn from the requests
// of a clean burn, or none. Every burn that reports success must have
// written its partition (`vchip dump` compared with the image); every other
// must end with a failure status. Not part of the test suite: scripts/soak
// runs it.
//
// Environment: SOAK_BURNS (default 1000), SOAK_SEED (default: random, printed
// first so that a run can be repeated), SOAK_LANES (burns side by side,
// default 2).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "fault_cells.h"
#include "fault_rows.h"

namespace {

namespace fs = std::filesystem;
using namespace fault_matrix;
using nlohmann::json;
using vchip_test::RunResult;

constexpr int kRunGuardMs = 120000;

uint64_t EnvNumber(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 0) : fallback;
}

class Soak : public vchip_test::VchipFixture {};

TEST_F(Soak, BurnsWithRandomFaults) {
    const uint64_t burns = EnvNumber("SOAK_BURNS", 1000);
    const uint64_t seed = EnvNumber("SOAK_SEED", std::random_device{}());
    const auto lane_count = static_cast<unsigned>(std::max<uint64_t>(1, EnvNumber("SOAK_LANES", 2)));
    std::cout << "[ soak ] seed " << seed << ", " << burns << " burns, " << lane_count << " lanes" << std::endl;

    std::vector<std::unique_ptr<Lane>> lanes;
    for (unsigned i = 0; i < lane_count; ++i) lanes.push_back(std::make_unique<Lane>(kRunGuardMs));
    const std::string image = Bytes(5000, 3);
    Row row = BurnRow(Dir(), image, BURN_FLOW_DIR, *lanes[0]);
    // A success counts only when the partition, as `vchip dump` copies it,
    // holds the image.
    row.check = [&image](Lane& lane, const fs::path& cwd, const RunResult&) -> std::string {
        if (lane.ChipStatus(0)["stage"] != "tpl") return "the board is not in the TPL";
        const fs::path copy = cwd / "boot.dump";
        const RunResult dump =
            lane.Run({vchip_test::VchipBinary(), "dump", "--dir", lane.StateDir(), "boot", copy.string()});
        if (dump.status != 0) return "vchip dump failed: " + dump.err;
        return Holds(ReadAll(copy), image) ? "" : "partition boot does not hold the image";
    };

    const fs::path clean_dir = fs::path(lanes[0]->Dir()) / "clean";
    fs::create_directories(clean_dir);
    const RunResult clean = lanes[0]->RunRow(row, json::array(), clean_dir);
    ASSERT_EQ(Judge(row, *lanes[0], clean_dir, clean).verdict, Verdict::Recovered) << clean.err;
    const std::vector<Cell> pool = DeriveCells(lanes[0]->Requests(), 0).cells;
    ASSERT_FALSE(pool.empty());

    const auto started = std::chrono::steady_clock::now();
    std::atomic<uint64_t> next{0};
    std::mutex lock;
    std::map<Verdict, uint64_t> tally;
    std::vector<std::string> misreports;
    auto work = [&](unsigned lane_index) {
        Lane& lane = *lanes[lane_index];
        for (uint64_t burn = next++; burn < burns; burn = next++) {
            // Each burn draws from its own generator: a burn can be repeated alone.
            std::mt19937_64 random(seed * 1000003 + burn);
            const int fault_count = std::discrete_distribution<int>({20, 60, 20})(random);
            json faults = json::array();
            for (int i = 0; i < fault_count; ++i)
                faults.push_back(pool[std::uniform_int_distribution<size_t>(0, pool.size() - 1)(random)].fault);
            const fs::path cwd = fs::path(lane.Dir()) / ("burn" + std::to_string(burn));
            fs::create_directories(cwd);
            const RunResult run = lane.RunRow(row, faults, cwd);
            const Judgement judged = Judge(row, lane, cwd, run);
            fs::remove_all(cwd);
            std::lock_guard<std::mutex> guard(lock);
            ++tally[judged.verdict];
            if (judged.verdict == Verdict::Wrong)
                misreports.push_back("burn " + std::to_string(burn) + " faults " + faults.dump() + ": " + judged.why +
                                     ", status " + std::to_string(run.status) + "\n" + run.err);
            const uint64_t done = tally[Verdict::Recovered] + tally[Verdict::FailedCleanly] + tally[Verdict::Wrong];
            if (done % 100 == 0) std::cout << "[ soak ] " << done << " burns" << std::endl;
        }
    };
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < lane_count; ++i) threads.emplace_back(work, i);
    for (std::thread& thread : threads) thread.join();

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << "[ soak ] seed " << seed << ": " << burns << " burns, " << tally[Verdict::Recovered]
              << " succeeded (partition checked), " << tally[Verdict::FailedCleanly] << " failed with a failure status, "
              << tally[Verdict::Wrong] << " misreported; " << seconds << " s" << std::endl;
    for (const std::string& m : misreports) ADD_FAILURE() << m;
}

}  // namespace
