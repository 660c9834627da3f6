// Viewers of burn-all's page for the page benchmark: READERS streams of
// /events read as they come, STALLED streams asked for and never read (a
// small receive buffer, so the server's send buffer fills), held until
// standard input closes. Prints "ready" once every stream is asked for and
// each reader has its first view.
//   page_viewers PORT READERS STALLED
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

int open_stream(int port, bool stalled) {
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (stalled) {
        const int bytes = 4096;
        ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("page_viewers: connect");
        std::exit(1);
    }
    const std::string request = "GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (::send(sock, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) std::exit(1);
    return sock;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: page_viewers PORT READERS STALLED\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int readers = std::atoi(argv[2]);
    const int stalled = std::atoi(argv[3]);
    std::vector<int> held;
    for (int i = 0; i < stalled; ++i) held.push_back(open_stream(port, true));
    std::atomic<int> first_views{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i) {
        const int sock = open_stream(port, false);
        threads.emplace_back([sock, &first_views] {
            char buffer[16384];
            bool counted = false;
            while (true) {
                const ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    if (!counted) std::fprintf(stderr, "page_viewers: a stream ended before its first view\n");
                    if (!counted) ++first_views;
                    break;
                }
                if (!counted && std::string(buffer, static_cast<std::size_t>(n)).find("data: ") != std::string::npos) {
                    counted = true;
                    ++first_views;
                }
            }
            ::close(sock);
        });
    }
    while (first_views < readers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::printf("ready\n");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    for (int sock : held) ::close(sock);
    for (std::thread& t : threads) t.detach();
    return 0;
}
