/*
 * Sends one request to the daemon over a Unix stream socket and reads one answer. Each AskDaemon
 * call opens its own connection, writes a header and then the payload, and reads a header that
 * tells how many payload bytes follow.
 */
#include "cli/daemon_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vchip {

namespace {

bool WriteAll(int fd, const void* data, size_t length) {
    const auto* cursor = static_cast<const uint8_t*>(data);
    while (length > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer an
        // error here instead of a SIGPIPE that would end the process.
        const ssize_t sent = ::send(fd, cursor, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        cursor += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

bool ReadAll(int fd, void* data, size_t length) {
    auto* cursor = static_cast<uint8_t*>(data);
    while (length > 0) {
        const ssize_t got = ::recv(fd, cursor, length, 0);
        if (got < 0 && errno == EINTR) continue;
        // Zero means the peer closed before length bytes came, so a short answer counts as a
        // failure.
        if (got <= 0) return false;
        cursor += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

ClientAnswer AskDaemon(const std::string& socket_path, wire::MessageType type, const std::string& payload) {
    ClientAnswer answer;
    sockaddr_un address{};
    // An equal length is refused too, because strcpy below also needs room for the terminating
    // null.
    if (socket_path.size() >= sizeof(address.sun_path)) return answer;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return answer;
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path.c_str());
    wire::Request request;
    request.type = type;
    request.payload_length = static_cast<uint32_t>(payload.size());
    wire::Response response;
    // The chain stops at the first failed step, and the length limit is tested before the resize
    // that relies on it.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        WriteAll(fd, &request, sizeof(request)) && WriteAll(fd, payload.data(), payload.size()) &&
        ReadAll(fd, &response, sizeof(response)) && response.magic == wire::kResponseMagic &&
        response.payload_length <= wire::kMaxPayload) {
        answer.payload.resize(response.payload_length);
        if (ReadAll(fd, answer.payload.data(), answer.payload.size())) {
            // Set only once the whole payload has arrived; result is filled in together with it.
            answer.reached = true;
            answer.result = response.result;
        }
    }
    ::close(fd);
    return answer;
}

}  // namespace vchip
