// Burns recorded per second: each burn is two transactions (its start, then
// its end with two partitions), as burn-all writes them. Beside it the
// reference: the same two writes as lines appended to a file, each flushed
// to disk (fdatasync), which is what any store that keeps a finished burn
// through a power cut must pay at least.
//
//   records_bench [--benchmark_...]    in the current folder; PostgreSQL when
//                                      RECORDS_BENCH_PG_URL names a database
//   (records_bench.sh starts a server of its own and runs it)
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "record_format.h"
#include "record_store.h"

namespace {

burn_record Record() {
    burn_record record;
    record.station = "bench-station";
    record.port = "1-2.3";
    record.chip_id = "0123456789abcdef01234567";
    record.package_file = "/opt/burn/pkgburner_config/flowpack.zrv";
    record.package_sha256 = std::string(64, 'a');
    record.flow_name = "burn";
    record.flow_version = "2.1";
    record.log_file = "/var/log/burn/1-2.3.log";
    record.owner = "bench";
    return record;
}

void Burns(benchmark::State& state, const std::string& where) {
    std::string error;
    auto store = record_store_open(where, record_access::write, error);
    if (!store) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        burn_record record = Record();
        record.started = record_time_now();
        if (!store->burn_started(record, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        record.ended = record_time_now();
        record.result = "ok";
        record.partitions = {{"boot", 16 << 20, "crc:1234abcd", "yes", 0.3}, {"system", 1 << 30, "crc:0badf00d", "yes", 20}};
        if (!store->burn_ended(record, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SqliteBurns(benchmark::State& state) {
    const std::string path = "records-bench.sqlite";
    for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(path + end);
    Burns(state, path);
    for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(path + end);
}

void BM_PostgresBurns(benchmark::State& state) {
    const char* url = std::getenv("RECORDS_BENCH_PG_URL");
    if (url == nullptr || *url == '\0') {
        state.SkipWithError("RECORDS_BENCH_PG_URL names no database");
        return;
    }
    Burns(state, url);
}

// The reference: two lines appended and flushed per burn.
void BM_FlushedLines(benchmark::State& state) {
    const std::string path = "records-bench.lines";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    burn_record record = Record();
    record.started = record_time_now();
    const std::string line = record_json_line(record);
    for (auto _ : state) {
        for (int write = 0; write < 2; ++write) {
            if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fdatasync(fd) != 0) {
                state.SkipWithError("cannot write the reference file");
                break;
            }
        }
    }
    state.SetItemsProcessed(state.iterations());
    ::close(fd);
    std::filesystem::remove(path);
}

BENCHMARK(BM_SqliteBurns)->UseRealTime()->MinTime(2);
BENCHMARK(BM_PostgresBurns)->UseRealTime()->MinTime(2);
BENCHMARK(BM_FlushedLines)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
