// The fault matrix: every device conversation of `update` (and a whole burn
// by pkgburner and flows/burn) against every fault kind of the virtual chip at
// every request index of the conversation.
//
// Each row is run clean first; its transcript gives the requests, and
// fault_cells.h turns each request into one cell per fault kind that applies
// to it. Each cell reloads a fresh chip, adds its one fault and runs the
// command again, on virtual time and under a guard. A cell passes when:
//   - the program exited by itself (no signal, no sanitizer report, no hang);
//   - EITHER it failed, and said so: a non-zero exit status (the shell sees
//     only the low 8 bits, so no failure may leave with a multiple of 256),
//     the command's failure line for the commands whose status always reads
//     244 (tplcmd, down), and no output file at the final path (a failed
//     dump, rreg or mread removes what it wrote);
//   - OR the fault could not change the outcome (a refused command that the
//     request sends again, a "FAIL" verdict on a BL2 trailer that BL2 leads
//     past, a short write whose rest follows): then it succeeded AND the data
//     are right (the partition holds the image, the file equals the chip's
//     memory, BL2 got every piece, ...). A success with wrong data fails the
//     cell.
// tplcmd shows the bootloader's status reply as text and does not judge it:
// its success is a reply line that shows what the chip sent.
//
// Fault kinds, as fault_cells.cpp gives them to the chip: error (a control
// or bulk request fails with EIO), stall (never answered: the host's time-out
// runs out), short (half the reply, or half the bytes taken), garbled (every
// byte of a reply changed), busy_forever (the bootloader's busy reply for
// ever, for a bulk command or a media block), wrong_ack (a well-formed "no":
// the chip's wrong_ack for media and BL2 data blocks, "FAIL" or "failed: ..."
// for other acknowledgements) and gone (the chip leaves the bus before the
// request).
//
// The matrix size, a table per command and kind, and the tally are printed.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "fault_cells.h"
#include "fault_rows.h"
#include "test_bytes.h"
#include "vchip_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace fault_matrix;
using nlohmann::json;
using vchip_test::RunResult;

// Guard per run (real time): every wait of update runs on virtual time, so
// even a 20-minute busy wait ends in well under this.
constexpr int kRunGuardMs = 60000;
constexpr uint32_t kMemoryAddress = 0x20000;
constexpr int kPartitionSize = 262144;

std::string Sha1Hex(const std::string& data) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return test_bytes::Hex(digest, SHA_DIGEST_LENGTH);
}

// A small Android sparse image: raw, fill, don't-care and raw chunks.
struct Sparse {
    std::string file;
    std::string expanded;
};
Sparse MakeSparse() {
    constexpr uint32_t kBlock = 4096;
    auto le16 = [](uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
    auto le32 = [&](uint32_t v) { return le16(static_cast<uint16_t>(v)) + le16(static_cast<uint16_t>(v >> 16)); };
    auto chunk = [&](uint16_t type, uint32_t blocks, uint32_t data_bytes) {
        return le16(type) + le16(0) + le32(blocks) + le32(12 + data_bytes);
    };
    const std::string raw1 = Bytes(2 * kBlock, 11);
    const std::string raw2 = Bytes(kBlock, 12);
    Sparse sparse;
    sparse.file = le32(0xED26FF3A) + le16(1) + le16(0) + le16(28) + le16(12) + le32(kBlock) + le32(5) + le32(4) +
                  le32(0);
    sparse.file += chunk(0xCAC1, 2, 2 * kBlock) + raw1;
    sparse.file += chunk(0xCAC2, 1, 4) + le32(0xDDCCBBAA);
    sparse.file += chunk(0xCAC3, 1, 0);
    sparse.file += chunk(0xCAC1, 1, kBlock) + raw2;
    std::string fill;
    for (uint32_t i = 0; i < kBlock / 4; ++i) fill += le32(0xDDCCBBAA);
    sparse.expanded = raw1 + fill + std::string(kBlock, '\0') + raw2;
    return sparse;
}

// The memory-view rows of an output (the data a read shows).
std::string ViewRows(const std::string& out) {
    static const std::regex row("[0-9A-F]{8}: [^\n]*");
    std::string rows;
    for (std::sregex_iterator it(out.begin(), out.end(), row), end; it != end; ++it) rows += it->str() + "\n";
    return rows;
}

// The rows and their inputs, made once in a folder of the test.
class FaultMatrix : public vchip_test::VchipFixture {
protected:
    void SetUp() override {
        inputs_ = fs::path(Dir()) / "inputs";
        fs::create_directories(inputs_);
        memory_ = Bytes(70000, 1);
        image_ = Bytes(70000, 2);
        small_ = Bytes(5000, 3);
        write_ = Bytes(6000, 4);
        sparse_ = MakeSparse();
        fip_ = Bytes(4096, 5) + Bytes(70000, 6);
        WriteAll(inputs_ / "write.bin", write_);
        WriteAll(inputs_ / "image.bin", image_);
        WriteAll(inputs_ / "small.bin", small_);
        WriteAll(inputs_ / "sparse.img", sparse_.file);
        WriteAll(inputs_ / "fip.bin", fip_);
        WriteAll(inputs_ / "small.sha1", Sha1Hex(small_) + "\n");
    }

    std::string In(const char* name) const { return (inputs_ / name).string(); }

    json RomChip() const {
        return {{"memory", json::array({{{"address", kMemoryAddress}, {"data", test_bytes::TextHex(memory_)}}})}};
    }
    json TplChip(bool memory = false) const {
        json chip = memory ? RomChip() : json::object();
        chip["stage"] = "tpl";
        chip["partitions"] = {{"boot", kPartitionSize}};
        return chip;
    }

    std::vector<std::string> Update(std::vector<std::string> args) const {
        args.insert(args.begin(), vchip_test::UpdateBinary());
        return args;
    }

    std::vector<Row> Rows() {
        std::vector<Row> rows;
        const std::string memory = memory_;
        auto file_is = [](const char* name, std::string want) {
            return [name, want](Lane&, const fs::path& cwd, const RunResult&) -> std::string {
                return ReadAll(cwd / name) == want ? "" : std::string(name) + " differs from the chip's bytes";
            };
        };
        auto boot_holds = [](std::string want) {
            return [want](Lane& lane, const fs::path&, const RunResult&) -> std::string {
                return Holds(lane.Partition("boot"), want) ? "" : "partition boot does not hold the image";
            };
        };
        const std::string write = write_;
        rows.push_back({"write", RomChip(), {}, Update({"write", In("write.bin"), "0x10000"}), "", "", false,
                        [this, write](Lane& lane, const fs::path& cwd, const RunResult&) -> std::string {
                            // Read back what the chip holds (the cell's fault has fired by now).
                            const RunResult back = lane.Run(Update({"dump", std::to_string(write.size()),
                                                                    "0x10000", "back.bin"}),
                                                            cwd.string());
                            if (back.status != 0) return "its read-back failed";
                            return ReadAll(cwd / "back.bin") == write ? "" : "the chip's memory differs from the file";
                        }});
        rows.push_back({"dump", RomChip(), {}, Update({"dump", "0x1100", "0x20000", "dump.bin"}), "dump.bin", "",
                        false, file_is("dump.bin", memory.substr(0, 0x1100))});
        rows.push_back({"read", RomChip(), {}, Update({"read", "0x20", "0x20000"}), "", "", false,
                        [this](Lane&, const fs::path&, const RunResult& run) -> std::string {
                            return ViewRows(run.out) == read_rows_ ? "" : "the memory view differs";
                        }});
        rows.push_back({"rreg", RomChip(), {}, Update({"rreg", "0x80", "0x20000", "rreg.bin"}), "rreg.bin", "",
                        false, file_is("rreg.bin", memory.substr(0, 0x80))});
        rows.push_back({"tplcmd", TplChip(), {}, Update({"tplcmd", "printenv"}), "", "ERR: ZrvUsbTplCmd failed!",
                        false, [](Lane& lane, const fs::path&, const RunResult& run) -> std::string {
                            // The reply shown is the status the chip sent.
                            std::string sent;
                            for (const json& r : lane.Requests())
                                if (r["op"] == "control" && r["bRequest"] == 0x31 && r["result"].get<int>() > 0) {
                                    const auto bytes = test_bytes::FromHex(r["data"].get<std::string>());
                                    sent.assign(bytes.begin(), bytes.end());
                                }
                            sent = sent.substr(0, sent.find('\0'));
                            if (run.out.find("reply " + sent + " \n") == std::string::npos)
                                return "the reply shown is not the chip's";
                            return lane.ChipStatus(0)["tpl_commands"].dump().find("printenv") != std::string::npos
                                       ? ""
                                       : "the chip did not get the command";
                        }});
        json busy = TplChip();
        busy["bulk_busy"] = 1;
        rows.push_back({"bulkcmd", busy, {}, Update({"bulkcmd", "disk_initial 0"}), "", "", false,
                        [](Lane& lane, const fs::path&, const RunResult&) -> std::string {
                            return lane.ChipStatus(0)["tpl_commands"].dump().find("disk_initial 0") !=
                                           std::string::npos
                                       ? ""
                                       : "the chip did not get the command";
                        }});
        rows.push_back({"partition", TplChip(), {}, Update({"partition", "boot", In("image.bin")}), "", "", false,
                        boot_holds(image_)});
        rows.push_back({"partition sparse", TplChip(), {}, Update({"partition", "boot", In("sparse.img")}), "", "",
                        false, boot_holds(sparse_.expanded)});
        rows.push_back({"mwrite verify", TplChip(), {},
                        Update({"mwrite", In("small.bin"), "store", "boot", "normal", In("small.sha1")}), "", "",
                        false, boot_holds(small_)});
        rows.push_back({"mread", TplChip(true), {}, Update({"mread", "mem", "0x20000", "normal", "70000", "mread.bin"}),
                        "mread.bin", "", false, file_is("mread.bin", memory)});
        char announce[64];
        std::snprintf(announce, sizeof announce, "download store boot normal 0x%zX", image_.size());
        rows.push_back({"down", TplChip(), Update({"tplcmd", announce}), Update({"down", In("image.bin")}), "",
                        "ERR:write data to media failed", false, boot_holds(image_)});
        json bl2 = {{"stage", "bl2"},
                    {"bl2_requests", json::array({{{"offset", 0}, {"size", 4096}}, {{"offset", 4096}, {"size", 70000}}})}};
        rows.push_back({"bl2_boot", bl2, {}, Update({"bl2_boot", In("fip.bin")}), "", "", false,
                        [](Lane& lane, const fs::path&, const RunResult&) -> std::string {
                            const json chip = lane.ChipStatus(0);
                            if (chip["stage"] != "tpl") return "the chip is not in the TPL";
                            const json served = chip["conversations"]["bl2_downloads"];
                            if (served.size() != 2) return "BL2 got " + std::to_string(served.size()) + " pieces";
                            for (const json& piece : served)
                                if (!piece["okay"].get<bool>()) return "a piece arrived damaged";
                            return "";
                        }});
        return rows;
    }

    fs::path inputs_;
    std::string memory_, image_, small_, write_, fip_;
    Sparse sparse_;
    std::string read_rows_;
};

struct Job {
    const Row* row;
    Cell cell;
};

TEST_F(FaultMatrix, EveryFaultAtEveryRequestEndsCleanly) {
    const auto started = std::chrono::steady_clock::now();
    // Lanes: one daemon each, cells shared out between threads.
    // Twice the cores: a lane spends much of its time waiting on the daemon.
    unsigned lane_count = std::clamp(2 * std::thread::hardware_concurrency(), 2u, 8u);
    if (const char* lanes_wanted = std::getenv("FAULT_MATRIX_LANES"))
        lane_count = std::clamp(static_cast<unsigned>(std::atoi(lanes_wanted)), 1u, 16u);
    std::vector<std::unique_ptr<Lane>> lanes;
    for (unsigned i = 0; i < lane_count; ++i) lanes.push_back(std::make_unique<Lane>(kRunGuardMs));
    std::vector<Row> rows = Rows();
    rows.push_back(BurnRow(Dir(), small_, BURN_FLOW_DIR, *lanes[0]));

    // Clean runs: each row must succeed and give the requests to fault.
    std::vector<Job> jobs;
    size_t skipped = 0;
    std::map<std::string, size_t> cells_per_row;
    for (const Row& row : rows) {
        const fs::path cwd = fs::path(lanes[0]->Dir()) / "clean";
        fs::remove_all(cwd);
        fs::create_directories(cwd);
        size_t served = 0;
        const RunResult clean = lanes[0]->RunRow(row, json::array(), cwd, &served);
        if (row.name == "read") read_rows_ = ViewRows(clean.out);
        // Taken before the check, which may read back through the chip.
        const auto requests = lanes[0]->Requests();
        const Judgement judged = Judge(row, *lanes[0], cwd, clean);
        ASSERT_EQ(judged.verdict, Verdict::Recovered)
            << row.name << " fails without a fault: " << judged.why << "\n" << clean.out << clean.err;
        ASSERT_FALSE(requests.empty()) << row.name;
        const Derived derived = DeriveCells(requests, served);
        skipped += derived.payload_garbles_skipped;
        cells_per_row[row.name] = derived.cells.size();
        for (const Cell& cell : derived.cells) jobs.push_back({&row, cell});
        std::cout << "[ matrix ] " << row.name << ": " << requests.size() << " requests, " << derived.cells.size()
                  << " cells\n";
    }

    std::atomic<size_t> next{0};
    std::mutex lock;
    std::map<Verdict, size_t> tally;
    std::map<std::string, std::map<Kind, std::map<Verdict, size_t>>> table;
    std::vector<std::string> wrong;
    auto work = [&](unsigned lane_index) {
        Lane& lane = *lanes[lane_index];
        for (size_t j = next++; j < jobs.size(); j = next++) {
            const Job& job = jobs[j];
            const fs::path cwd = fs::path(lane.Dir()) / ("cell" + std::to_string(j));
            fs::create_directories(cwd);
            const RunResult run = lane.RunRow(*job.row, json::array({job.cell.fault}), cwd);
            const Judgement judged = Judge(*job.row, lane, cwd, run);
            fs::remove_all(cwd);
            std::lock_guard<std::mutex> guard(lock);
            ++tally[judged.verdict];
            ++table[job.row->name][job.cell.kind][judged.verdict];
            if (std::getenv("FAULT_MATRIX_VERBOSE"))
                std::cout << job.row->name << " / " << KindName(job.cell.kind) << " at " << job.cell.index << " ("
                          << job.cell.request << "): "
                          << (judged.verdict == Verdict::FailedCleanly ? "failed cleanly"
                              : judged.verdict == Verdict::Recovered   ? "recovered"
                                                                       : "WRONG")
                          << "\n";
            if (judged.verdict == Verdict::Wrong) {
                wrong.push_back(job.row->name + " / " + KindName(job.cell.kind) + " at request " +
                                std::to_string(job.cell.index) + " (" + job.cell.request + ", fault " +
                                job.cell.fault.dump() + "): " + judged.why + ", status " +
                                std::to_string(run.status) + "\n" + run.out.substr(run.out.size() > 1500 ? run.out.size() - 1500 : 0));
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < lane_count; ++i) threads.emplace_back(work, i);
    for (std::thread& thread : threads) thread.join();

    // Per command and kind: cells that failed cleanly / recovered / went wrong.
    std::cout << "[ matrix ] " << std::left << std::setw(17) << "command";
    for (Kind kind : kKinds) std::cout << std::setw(14) << KindName(kind);
    std::cout << "\n";
    for (const Row& row : rows) {
        std::cout << "[ matrix ] " << std::setw(17) << row.name;
        for (Kind kind : kKinds) {
            auto& counts = table[row.name][kind];
            std::ostringstream cell;
            cell << counts[Verdict::FailedCleanly] << "/" << counts[Verdict::Recovered] << "/" << counts[Verdict::Wrong];
            std::cout << std::setw(14) << cell.str();
        }
        std::cout << "\n";
    }
    std::cout << "[ matrix ] (each entry: failed cleanly / recovered with the right data / wrong)\n";
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << "[ matrix ] " << rows.size() << " commands, " << jobs.size() << " cells";
    std::cout << ", " << skipped << " garbled payload cells left out (reads carry no checksum); "
              << tally[Verdict::FailedCleanly] << " failed cleanly, " << tally[Verdict::Recovered]
              << " recovered with the right data, " << tally[Verdict::Wrong] << " wrong; " << lane_count
              << " lanes, " << seconds << " s\n";
    for (const std::string& w : wrong) ADD_FAILURE() << w;
    EXPECT_EQ(tally[Verdict::Wrong], 0u);
}

}  // namespace
