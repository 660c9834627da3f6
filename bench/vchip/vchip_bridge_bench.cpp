// Throughput of the usbfs bridge (wall-clock time: the work is shared with
// the daemon process): a plain libusb-0.1 program against one
// virtual chip. Run it directly: it starts its own daemon (through
// `vchip run`, with the transcript's bulk data capped) and re-runs itself in
// the chip's environment.
//
//   vchip_bridge_bench [--full-transcript] [benchmark options]
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <usb.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kTimeoutMs = 5000;
constexpr int kEndpointOut = 0x02;
constexpr int kControlBytes = 64;
constexpr int kBulkBytes = 64 * 1024;
// Bulk data bytes kept per URB in the transcript unless --full-transcript.
constexpr const char* kDataCap = "64";

usb_dev_handle* g_handle = nullptr;

usb_dev_handle* OpenChip() {
    usb_init();
    usb_find_busses();
    usb_find_devices();
    for (usb_bus* bus = usb_get_busses(); bus; bus = bus->next)
        for (struct usb_device* device = bus->devices; device; device = device->next)
            if (device->descriptor.idVendor == 0x5A3C && device->descriptor.idProduct == 0xC003) {
                usb_dev_handle* handle = usb_open(device);
                if (handle && usb_claim_interface(handle, 0) == 0) return handle;
            }
    return nullptr;
}

// One 64-byte control read of chip memory (request 0x02 IN).
void BM_Control64Read(benchmark::State& state) {
    char buffer[kControlBytes];
    for (auto _ : state) {
        if (usb_control_msg(g_handle, 0xC0, 0x02, 0x0001, 0x0000, buffer, kControlBytes, kTimeoutMs) != kControlBytes)
            state.SkipWithError("control read failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Control64Read)->UseRealTime();

// 64 KiB bulk writes into chip memory, each announced by its large-memory
// command (request 0x11) to the same address, as `update` sends a block.
void BM_BulkWrite64K(benchmark::State& state) {
    unsigned char command[16] = {0, 0, 0, 0x10, 0x00, 0x00, 0x01, 0x00};  // 0x10000000, 65536 bytes
    std::vector<char> data(kBulkBytes, 0x5A);
    for (auto _ : state) {
        if (usb_control_msg(g_handle, 0x40, 0x11, 4096, 16, reinterpret_cast<char*>(command), sizeof(command),
                            kTimeoutMs) != sizeof(command) ||
            usb_bulk_write(g_handle, kEndpointOut, data.data(), kBulkBytes, kTimeoutMs) != kBulkBytes)
            state.SkipWithError("bulk write failed");
    }
    state.SetBytesProcessed(state.iterations() * kBulkBytes);
}
BENCHMARK(BM_BulkWrite64K)->UseRealTime();

// The reference: the same exchanges over a plain blocking Unix socket pair,
// with a forked peer that reads each message whole and answers 64 bytes at
// once. No spin on either side and no chip behind it.
struct SocketPeer {
    int fd = -1;
    pid_t pid = -1;

    SocketPeer() {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(pair[0]);
            Serve(pair[1]);
            _exit(0);
        }
        close(pair[1]);
        fd = pair[0];
    }
    ~SocketPeer() {
        if (fd >= 0) close(fd);
        if (pid > 0) waitpid(pid, nullptr, 0);
    }

    static bool Full(int descriptor, void* data, size_t length, bool receive) {
        auto* cursor = static_cast<char*>(data);
        while (length > 0) {
            const ssize_t done = receive ? recv(descriptor, cursor, length, 0) : send(descriptor, cursor, length, 0);
            if (done <= 0) return false;
            cursor += done;
            length -= static_cast<size_t>(done);
        }
        return true;
    }
    static void Serve(int descriptor) {
        std::vector<char> message(kBulkBytes);
        char answer[kControlBytes] = {};
        uint32_t length = 0;
        while (Full(descriptor, &length, sizeof length, true) && length <= message.size() &&
               Full(descriptor, message.data(), length, true) && Full(descriptor, answer, sizeof answer, false)) {
        }
    }
    // Sends `length` bytes and waits for the 64-byte answer.
    bool RoundTrip(const char* data, uint32_t length) {
        char answer[kControlBytes];
        return Full(fd, &length, sizeof length, false) && Full(fd, const_cast<char*>(data), length, false) &&
               Full(fd, answer, sizeof answer, true);
    }
};

void BM_RefSocketRoundTrip(benchmark::State& state) {
    SocketPeer peer;
    char request[8] = {};
    for (auto _ : state) {
        if (!peer.RoundTrip(request, sizeof request)) state.SkipWithError("socket round trip failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RefSocketRoundTrip)->UseRealTime();

// A 16-byte command and a 64 KiB block, each answered, as in BM_BulkWrite64K.
void BM_RefSocketWrite64K(benchmark::State& state) {
    SocketPeer peer;
    std::vector<char> data(kBulkBytes, 0x5A);
    for (auto _ : state) {
        if (!peer.RoundTrip(data.data(), 16) || !peer.RoundTrip(data.data(), kBulkBytes))
            state.SkipWithError("socket write failed");
    }
    state.SetBytesProcessed(state.iterations() * kBulkBytes);
}
BENCHMARK(BM_RefSocketWrite64K)->UseRealTime();

// Re-runs this program under `vchip run` with a fresh state folder.
int Relaunch(int argc, char** argv) {
    char pattern[] = "/tmp/vchip-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    bool full = false;
    std::vector<std::string> words = {VCHIP_BENCH_VCHIP_BINARY, "run", "--dir", std::string(pattern) + "/vchip"};
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--full-transcript") == 0)
            full = true;
        else
            rest.push_back(argv[i]);
    }
    if (!full) {
        words.push_back("--data-cap");
        words.push_back(kDataCap);
    }
    words.push_back("--");
    words.push_back("/proc/self/exe");
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) return 1;
    self[length] = '\0';
    words.back() = self;
    words.insert(words.end(), rest.begin(), rest.end());
    const std::string command_line = [&] {
        std::string line;
        for (const std::string& word : words) line += "'" + word + "' ";
        return line + "; status=$?; rm -rf '" + pattern + "'; exit $status";
    }();
    return std::system(command_line.c_str()) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("VCHIP_SOCKET")) return Relaunch(argc, argv);
    g_handle = OpenChip();
    if (!g_handle) {
        std::fprintf(stderr, "no virtual chip found\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    usb_release_interface(g_handle, 0);
    usb_close(g_handle);
    return 0;
}
