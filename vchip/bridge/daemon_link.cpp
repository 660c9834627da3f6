#include "bridge/daemon_link.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "bridge/real_functions.h"

namespace vchip::bridge {

namespace {

std::mutex g_lock;
int g_socket = -1;
pid_t g_owner = 0;  // the process that opened g_socket

void Drop() {
    if (g_socket >= 0) Real().close(g_socket);
    g_socket = -1;
}

bool Connect() {
    if (g_socket >= 0 && g_owner == getpid()) return true;
    if (g_socket >= 0) Drop();  // inherited across fork: the parent's stream, not ours
    const char* path = std::getenv("VCHIP_SOCKET");
    if (!path || std::strlen(path) >= sizeof(sockaddr_un::sun_path)) return false;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        Real().close(fd);
        return false;
    }
    g_socket = fd;
    g_owner = getpid();
    return true;
}

bool SendAll(const void* first, size_t first_length, std::span<const uint8_t> second) {
    iovec pieces[2] = {{const_cast<void*>(first), first_length},
                       {const_cast<uint8_t*>(second.data()), second.size()}};
    int count = second.empty() ? 1 : 2;
    iovec* cursor = pieces;
    while (count > 0) {
        msghdr message{};
        message.msg_iov = cursor;
        message.msg_iovlen = static_cast<size_t>(count);
        const ssize_t sent = sendmsg(g_socket, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        size_t left = static_cast<size_t>(sent);
        while (count > 0 && left >= cursor->iov_len) {
            left -= cursor->iov_len;
            ++cursor;
            --count;
        }
        if (count > 0) {
            cursor->iov_base = static_cast<uint8_t*>(cursor->iov_base) + left;
            cursor->iov_len -= left;
        }
    }
    return true;
}

// Non-blocking tries before a blocking receive. The daemon answers within a
// few microseconds, but a process that sleeps in recv() on an otherwise idle
// virtual machine takes tens of microseconds to be woken; trying for a short
// while first keeps a round trip near its real cost (about 10 us here).
constexpr int kReceiveSpinTries = 400;

bool ReceiveAll(void* buffer, size_t length) {
    auto* cursor = static_cast<uint8_t*>(buffer);
    int spins_left = kReceiveSpinTries;
    while (length > 0) {
        const bool spinning = spins_left > 0;
        const ssize_t got = recv(g_socket, cursor, length, spinning ? MSG_DONTWAIT : 0);
        if (got < 0 && spinning && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            --spins_left;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        cursor += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

Answer Exchange(const wire::Request& request, std::span<const uint8_t> payload, std::span<uint8_t> in_buffer) {
    const int saved_errno = errno;
    Answer answer;
    answer.response.result = -ENODEV;
    std::lock_guard<std::mutex> guard(g_lock);
    if (!Connect()) {
        errno = saved_errno;
        return answer;
    }
    wire::Request outgoing = request;
    outgoing.payload_length = static_cast<uint32_t>(payload.size());
    wire::Response response;
    if (!SendAll(&outgoing, sizeof(outgoing), payload) || !ReceiveAll(&response, sizeof(response)) ||
        response.magic != wire::kResponseMagic || response.payload_length > wire::kMaxPayload) {
        Drop();
        errno = saved_errno;
        return answer;
    }
    bool ok = true;
    if (response.payload_length <= in_buffer.size() && !in_buffer.empty()) {
        // IN data straight into the caller's buffer, no copy.
        ok = ReceiveAll(in_buffer.data(), response.payload_length);
    } else {
        answer.payload.resize(response.payload_length);
        ok = ReceiveAll(answer.payload.data(), answer.payload.size());
    }
    if (!ok) {
        Drop();
        errno = saved_errno;
        return answer;
    }
    answer.response = response;
    errno = saved_errno;
    return answer;
}

}  // namespace vchip::bridge
