// The block sums of the memory and media transfers against a plain scan of
// the same memory (memchr for a byte that is not there: the C library's
// vector loop, which reads at the machine's memory speed).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "UsbRomDrv.h"
#include "ZrvBlockSum.h"

namespace {

std::vector<uint8_t> Pattern(std::size_t size) {
    std::vector<uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>((i * 131 + 7) % 251 + 1);
    return data;
}

void BM_Checksum16(benchmark::State& state) {
    const std::vector<uint8_t> data = Pattern(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(checksum(data.data(), static_cast<int32_t>(data.size())));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Checksum16)->Arg(64 << 10)->Arg(64 << 20);

void BM_Checksum64K(benchmark::State& state) {
    std::vector<uint8_t> data = Pattern(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(checksum_64K(data.data(), static_cast<int>(data.size())));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Checksum64K)->Arg(64 << 10)->Arg(64 << 20);

void BM_RefMemoryScan(benchmark::State& state) {
    const std::vector<uint8_t> data = Pattern(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(std::memchr(data.data(), 0, data.size()));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RefMemoryScan)->Arg(64 << 10)->Arg(64 << 20);

}  // namespace

BENCHMARK_MAIN();
