#include "bridge/daemon_link.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "bridge/real_functions.h"
#include "common/adaptive_spin.h"

namespace vchip::bridge {

namespace {

std::mutex g_lock;
int g_socket = -1;
pid_t g_owner = 0;  // the process that opened g_socket
bool g_posted = false;  // a request without answer went out after the last answer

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

int64_t NowNs() {
    timespec now{};
    Real().clock_gettime(CLOCK_MONOTONIC, &now);  // the real clock, never the virtual one
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Non-blocking tries for a while before a blocking receive (see AdaptiveSpin):
// the daemon answers within a few microseconds, but a process that sleeps in
// recv() on an idle machine takes tens of microseconds to be woken.
AdaptiveSpin g_spin;  // guarded by g_lock

// Waits until the socket has data: spinning while that is free, then blocking.
// False when the peer is gone or the socket failed.
bool ReceiveAll(void* buffer, size_t length) {
    auto* cursor = static_cast<uint8_t*>(buffer);
    bool spun = false;
    while (length > 0) {
        ssize_t got = recv(g_socket, cursor, length, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            bool waiting = true;
            if (!spun && g_spin.Begin(NowNs())) {
                while (waiting && g_spin.Continue(NowNs())) {
                    got = recv(g_socket, cursor, length, MSG_DONTWAIT);
                    waiting = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
                }
                if (!waiting) {
                    g_spin.Hit();
                } else if (g_spin.RanOut(NowNs())) {
                    g_spin.Miss();
                }
            }
            spun = true;
            if (waiting) got = recv(g_socket, cursor, length, 0);
        }
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        cursor += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

// Sends the request (its payload_length set here) and receives the
// response record; false when the link failed (and is dropped).
bool SendAndReceiveHead(const wire::Request& request, std::span<const uint8_t> payload, wire::Response& response) {
    wire::Request outgoing = request;
    outgoing.payload_length = static_cast<uint32_t>(payload.size());
    if (!SendAll(&outgoing, sizeof(outgoing), payload) || !ReceiveAll(&response, sizeof(response)) ||
        response.magic != wire::kResponseMagic || response.payload_length > wire::kMaxPayload) {
        Drop();
        return false;
    }
    g_posted = false;  // the daemon answers in order: what was posted before is handled
    return true;
}

// A program that has ended finds all its entries in the transcript: the last
// Close went out unanswered, so wait for the daemon to have handled it.
__attribute__((destructor)) void WaitForPosted() {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_posted || g_socket < 0 || g_owner != getpid()) return;
    wire::Request sync;
    sync.type = wire::MessageType::Sync;
    wire::Response response;
    SendAndReceiveHead(sync, {}, response);
}

}  // namespace

Answer Exchange(const wire::Request& request, std::span<const uint8_t> payload, std::span<uint8_t> in_buffer) {
    const int saved_errno = errno;
    Answer answer;
    answer.response.result = -ENODEV;
    std::lock_guard<std::mutex> guard(g_lock);
    wire::Response response;
    if (!Connect() || !SendAndReceiveHead(request, payload, response)) {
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

void Post(const wire::Request& request) {
    const int saved_errno = errno;
    std::lock_guard<std::mutex> guard(g_lock);
    wire::Request outgoing = request;
    outgoing.payload_length = 0;
    if (!Connect()) {
        errno = saved_errno;
        return;
    }
    if (SendAll(&outgoing, sizeof(outgoing), {}))
        g_posted = true;
    else
        Drop();
    errno = saved_errno;
}

std::vector<wire::UrbResult> ExchangeBatch(const wire::Request& request, std::span<const uint8_t> payload,
                                           std::span<uint8_t> in_buffer) {
    const int saved_errno = errno;
    std::vector<wire::UrbResult> results;
    std::lock_guard<std::mutex> guard(g_lock);
    wire::Response response;
    bool ok = Connect() && SendAndReceiveHead(request, payload, response);
    if (ok && response.result < 0 && response.payload_length == 0) {
        // Refused as a whole: the first URB fails with this error.
        results.assign(1, wire::UrbResult{response.result, response.flags, 0});
        errno = saved_errno;
        return results;
    }
    if (ok) {
        const uint64_t records = response.result > 0 ? static_cast<uint64_t>(response.result) : 0;
        const uint64_t record_bytes = records * sizeof(wire::UrbResult);
        ok = response.result > 0 && record_bytes <= response.payload_length &&
             response.payload_length - record_bytes <= in_buffer.size();
        if (ok) {
            results.resize(records);
            ok = ReceiveAll(results.data(), record_bytes) &&
                 ReceiveAll(in_buffer.data(), response.payload_length - record_bytes);
        }
        if (!ok) Drop();
    }
    if (!ok) results.assign(1, wire::UrbResult{-ENODEV, 0, 0});
    errno = saved_errno;
    return results;
}

}  // namespace vchip::bridge
