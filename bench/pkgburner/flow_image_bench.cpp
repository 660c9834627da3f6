// Throughput of the flow host's image path: CBC decryption, the image CRC over
// a buffer and over a file region, and a whole install (validate, decrypt,
// CRC, compile a module, write a file item).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "aes.h"
#include "crc32.h"
#include "flow_key.h"
#include "res_image.h"
#include "zrv_load_lua_flow.h"

namespace {

namespace fs = std::filesystem;

constexpr uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr uint8_t kIv[16] = {0};

std::vector<uint8_t> Pattern(std::size_t size) {
    std::vector<uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
    return data;
}

fs::path TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "flow-bench.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

void BM_AesCbcDecrypt(benchmark::State& state) {
    std::vector<uint8_t> data = Pattern(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        AES_ctx ctx;
        AES_init_ctx_iv(&ctx, kKey, kIv);
        AES_CBC_decrypt_buffer(&ctx, data.data(), static_cast<uint32_t>(data.size()));
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AesCbcDecrypt)->Arg(1 << 20);

void BM_ImageCrcBuffer(benchmark::State& state) {
    const std::vector<uint8_t> data = Pattern(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(calc_buf_crc(data.data(), static_cast<uint32_t>(data.size())));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ImageCrcBuffer)->Arg(1 << 20);

// A file region is read through one 16 KiB buffer whatever its size.
void BM_ImageCrcFile(benchmark::State& state) {
    const fs::path folder = TempFolder();
    const fs::path path = folder / "region.bin";
    const std::vector<uint8_t> data = Pattern(static_cast<std::size_t>(state.range(0)));
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), file);
    std::fclose(file);
    for (auto _ : state) benchmark::DoNotOptimize(calc_img_crc(path.c_str(), 0, 0));
    state.SetBytesProcessed(state.iterations() * state.range(0));
    fs::remove_all(folder);
}
BENCHMARK(BM_ImageCrcFile)->Arg(8 << 20);

void BM_InstallImage(benchmark::State& state) {
    std::memcpy(keyCbc, kKey, sizeof keyCbc);
    std::memcpy(iv, kIv, sizeof iv);
    std::vector<uint8_t> payload = Pattern(static_cast<std::size_t>(state.range(0)));
    const std::string module = "local args = ... return args ~= nil";
    std::vector<uint8_t> sealed = res_image::layout(
        {{"pkgburner.lua", std::vector<uint8_t>(module.begin(), module.end())}, {"payload.bin", std::move(payload)}});
    res_image::seal(sealed, keyCbc, iv);
    const fs::path folder = TempFolder();
    const std::string unpack = folder.string() + "/";
    std::vector<uint8_t> buffer(sealed.size());
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(buffer.data(), sealed.data(), sealed.size());
        lua_State* L = luaL_newstate();
        luaL_openlibs(L);
        state.ResumeTiming();
        const int result = lua_item_decrypt_and_load(buffer.data(), static_cast<int32_t>(buffer.size()), L, unpack.c_str());
        state.PauseTiming();
        if (result != 0) state.SkipWithError("install failed");
        lua_close(L);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sealed.size()));
    fs::remove_all(folder);
}
BENCHMARK(BM_InstallImage)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
