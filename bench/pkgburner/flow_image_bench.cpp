// Throughput of the flow host's image path: CBC decryption, the image CRC over
// a buffer and over a file region, and a whole install (validate, decrypt,
// CRC, compile a module, write a file item). Each figure has its reference
// beside it (BM_Ref*): OpenSSL's EVP for AES, zlib's crc32 for the CRC, a
// plain read loop (as cat does it) for the file CRC.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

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
BENCHMARK(BM_AesCbcDecrypt)->Arg(256)->Arg(4096)->Arg(1 << 20)->Arg(64 << 20);

void BM_RefEvpDecrypt(benchmark::State& state) {
    std::vector<uint8_t> data = Pattern(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey, kIv);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        int written = 0;
        EVP_DecryptUpdate(ctx, data.data(), &written, data.data(), static_cast<int>(data.size()));
        EVP_CIPHER_CTX_free(ctx);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RefEvpDecrypt)->Arg(4096)->Arg(1 << 20)->Arg(64 << 20);

void BM_ImageCrcBuffer(benchmark::State& state) {
    const std::vector<uint8_t> data = Pattern(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(calc_buf_crc(data.data(), static_cast<uint32_t>(data.size())));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ImageCrcBuffer)->Arg(256)->Arg(4096)->Arg(1 << 20);

void BM_RefZlibCrc32(benchmark::State& state) {
    const std::vector<uint8_t> data = Pattern(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(::crc32(0, data.data(), static_cast<uInt>(data.size())));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RefZlibCrc32)->Arg(4096)->Arg(1 << 20);

// A file of the given size in a fresh folder, removed with it. It is written
// back to disk before any timing, so no write-back runs beside the reads.
struct BenchFile {
    explicit BenchFile(std::size_t size) : folder(TempFolder()), path(folder / "region.bin") {
        const std::vector<uint8_t> data = Pattern(size);
        FILE* file = std::fopen(path.c_str(), "wb");
        std::fwrite(data.data(), 1, data.size(), file);
        std::fflush(file);
        fsync(fileno(file));
        std::fclose(file);
    }
    ~BenchFile() { fs::remove_all(folder); }
    fs::path folder;
    fs::path path;
};

// The one file that the file CRC and its reference both read: the same bytes
// in the same page-cache pages.
const BenchFile& SharedFile(std::size_t size) {
    static const BenchFile file(size);
    return file;
}

// A file region is read through one fixed buffer whatever its size.
void BM_ImageCrcFile(benchmark::State& state) {
    const BenchFile& file = SharedFile(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(calc_img_crc(file.path.c_str(), 0, 0));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ImageCrcFile)->Arg(64 << 20);

// What cat does with the same file from the page cache: open, read() into one
// 128 KiB buffer until the end, close.
void BM_RefPlainRead(benchmark::State& state) {
    const BenchFile& file = SharedFile(static_cast<std::size_t>(state.range(0)));
    std::vector<char> buffer(128 * 1024);
    for (auto _ : state) {
        const int fd = open(file.path.c_str(), O_RDONLY);
        while (read(fd, buffer.data(), buffer.size()) > 0) benchmark::DoNotOptimize(buffer.data());
        close(fd);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RefPlainRead)->Arg(64 << 20);

// The pieces of a start-up inside the process: the Lua state with the
// standard libraries and the host functions, and reading, decrypting,
// checking and installing a tiny image from its file.
void BM_StartLuaState(benchmark::State& state) {
    for (auto _ : state) {
        lua_State* L = nullptr;
        zrv_lua_state_init(&L);
        state.PauseTiming();
        lua_close(L);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartLuaState);

void BM_StartInstallTinyImage(benchmark::State& state) {
    std::memcpy(keyCbc, kKey, sizeof keyCbc);
    std::memcpy(iv, kIv, sizeof iv);
    const std::string module = "local args = ... return args ~= nil";
    std::vector<uint8_t> sealed =
        res_image::layout({{"pkgburner.lua", std::vector<uint8_t>(module.begin(), module.end())}});
    res_image::seal(sealed, keyCbc, iv);
    const fs::path folder = TempFolder();
    const fs::path image = folder / "flowpack.zrv";
    FILE* file = std::fopen(image.c_str(), "wb");
    std::fwrite(sealed.data(), 1, sealed.size(), file);
    std::fclose(file);
    const std::string unpack = folder.string() + "/";
    for (auto _ : state) {
        state.PauseTiming();
        lua_State* L = luaL_newstate();
        luaL_openlibs(L);
        state.ResumeTiming();
        if (lua_item_decrypt_and_load_file(image.c_str(), L, unpack.c_str()) != 0) state.SkipWithError("install failed");
        state.PauseTiming();
        lua_close(L);
        state.ResumeTiming();
    }
    fs::remove_all(folder);
}
BENCHMARK(BM_StartInstallTinyImage);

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
