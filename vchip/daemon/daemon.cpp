#include "daemon/daemon.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>

#include "bridge/bridge_wire.h"
#include "common/adaptive_spin.h"
#include "daemon/chip_bus.h"
#include "daemon/state_paths.h"
#include "daemon/transcript.h"

namespace vchip {

namespace {

// Room for one read from a client: several 16 KiB URBs (libusb-0.1's
// largest) with their headers.
constexpr size_t kReadChunk = 256 * 1024;
// Clients that may wait to be accepted: more than the test suite runs at once.
constexpr int kListenBacklog = 64;
// A client that stops reading its answer for this long is dropped.
constexpr int kSendTimeoutSeconds = 5;
// Without a pidfd the owner is looked for this often.
constexpr int kOwnerCheckMs = 1000;
// Out of descriptors (or kernel memory), an accept fails while the client
// stays pending and keeps the listening socket readable: new clients are
// then left alone this long, or until a connection closes, instead of being
// retried at once in a loop that takes a whole processor.
constexpr int64_t kAcceptPauseNs = 100'000'000;
int64_t MonotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

volatile sig_atomic_t g_stop_signal = 0;

bool AllDigits(const char* name) {
    if (!*name) return false;
    for (; *name; ++name)
        if (*name < '0' || *name > '9') return false;
    return true;
}

// Removes BBB/DDD device files and the emptied bus folders under devfs.
void RemoveStaleDeviceFiles(const std::string& devfs) {
    DIR* root = ::opendir(devfs.c_str());
    if (!root) return;
    while (dirent* bus = ::readdir(root)) {
        if (!AllDigits(bus->d_name)) continue;
        const std::string folder = devfs + "/" + bus->d_name;
        if (DIR* devices = ::opendir(folder.c_str())) {
            while (dirent* device = ::readdir(devices))
                if (AllDigits(device->d_name)) ::unlink((folder + "/" + device->d_name).c_str());
            ::closedir(devices);
        }
        ::rmdir(folder.c_str());
    }
    ::closedir(root);
}

void OnStopSignal(int) { g_stop_signal = 1; }

struct Connection {
    int fd = -1;
    uint64_t id = 0;
    // Bytes received and not yet handled: input[start, end). Grown, never
    // zero-filled, so a 16 KiB URB costs one copy from the socket.
    std::unique_ptr<uint8_t[]> input;
    size_t capacity = 0;
    size_t start = 0;
    size_t end = 0;
    bool busy = false;  // inside Pump: not to be pumped again from a Sync
};

class Server {
public:
    Server(const DaemonOptions& options) : options_(options), paths_{options.dir} {}
    ~Server() { Cleanup(); }

    bool Prepare(std::string& error);
    void Serve();

private:
    bool Listen(std::string& error);
    void Accept();
    // Reads what the client sent and handles every complete request; false
    // when the connection is finished.
    bool Pump(Connection& connection);
    bool PumpInput(Connection& connection);
    bool HandleOne(Connection& connection, const wire::Request& request, std::span<const uint8_t> payload);
    bool Send(Connection& connection, const wire::Response& response, std::span<const uint8_t> payload);
    void Drop(uint64_t id);
    void DrainOthers(uint64_t except);
    void Cleanup();

    DaemonOptions options_;
    StatePaths paths_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int owner_fd_ = -1;  // pidfd of the owner process; readable once it has ended
    bool created_devfs_ = false;
    bool prepared_ = false;
    bool running_ = true;
    uint64_t next_id_ = 1;
    // Monotonic time before which the listening socket is not watched.
    int64_t accept_resume_ns_ = 0;
    bool accept_failing_ = false;  // reported once per run of failures
    std::map<uint64_t, std::unique_ptr<Connection>> connections_;
    std::unique_ptr<Transcript> transcript_;
    std::unique_ptr<ChipBus> bus_;
    AdaptiveSpin spin_;
};

bool Server::Prepare(std::string& error) {
    lock_fd_ = ::open(paths_.Lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_fd_ < 0) {
        error = "cannot open " + paths_.Lock() + ": " + std::strerror(errno);
        return false;
    }
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        error = "a vchip daemon already serves " + paths_.dir;
        ::close(lock_fd_);
        lock_fd_ = -1;
        return false;
    }
    prepared_ = true;
    if (::mkdir(paths_.Devfs().c_str(), 0755) == 0) {
        created_devfs_ = true;
    } else if (errno != EEXIST) {
        error = "cannot create " + paths_.Devfs() + ": " + std::strerror(errno);
        return false;
    } else if (::access(paths_.DevfsMarker().c_str(), F_OK) == 0) {
        // Left by a daemon of ours that was killed: its device files would
        // show chips that nobody serves.
        RemoveStaleDeviceFiles(paths_.Devfs());
        created_devfs_ = true;
    }
    const int marker = ::open(paths_.DevfsMarker().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (marker >= 0) ::close(marker);

    FILE* transcript = std::fopen(paths_.Transcript().c_str(), "we");
    if (!transcript) {
        error = "cannot create " + paths_.Transcript() + ": " + std::strerror(errno);
        return false;
    }
    transcript_ = std::make_unique<Transcript>(transcript, options_.data_cap);
    bus_ = std::make_unique<ChipBus>(paths_.Devfs(), paths_.Partitions(), paths_.Sysfs(), *transcript_);
    if (!bus_->PrepareSysfs(error) || !bus_->AddChips(options_.profiles, error)) return false;
    if (!Listen(error)) return false;
    if (options_.owner) {
        owner_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, *options_.owner, 0));
        if (owner_fd_ < 0 && ::kill(*options_.owner, 0) != 0) {
            error = "owner process " + std::to_string(*options_.owner) + " is not running";
            return false;
        }
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    const int pid_fd = ::open(paths_.Pid().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (pid_fd >= 0) {
        if (::write(pid_fd, pid.data(), pid.size()) < 0) {
        }
        ::close(pid_fd);
    }
    return true;
}

bool Server::Listen(std::string& error) {
    const std::string path = paths_.Socket();
    sockaddr_un address{};
    if (path.size() >= sizeof(address.sun_path)) {
        error = "state folder path too long for a socket: " + path;
        return false;
    }
    ::unlink(path.c_str());  // left by a daemon that died; we hold the lock
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listen_fd_, kListenBacklog) != 0) {
        error = "cannot listen on " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void Server::Accept() {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
            if (!accept_failing_) std::fprintf(stderr, "vchip daemon: cannot accept a client: %s\n", std::strerror(error));
            accept_failing_ = true;
            accept_resume_ns_ = MonotonicNs() + kAcceptPauseNs;
        }
        return;
    }
    accept_failing_ = false;
    timeval limit{kSendTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->id = next_id_++;
    connections_[connection->id] = std::move(connection);
}

bool Server::Send(Connection& connection, const wire::Response& response, std::span<const uint8_t> payload) {
    transcript_->Flush();  // every entry is in the file before its request is answered
    wire::Response header = response;
    header.magic = wire::kResponseMagic;
    header.payload_length = static_cast<uint32_t>(payload.size());
    iovec pieces[2] = {{&header, sizeof(header)}, {const_cast<uint8_t*>(payload.data()), payload.size()}};
    size_t left = sizeof(header) + payload.size();
    iovec* cursor = pieces;
    int count = payload.empty() ? 1 : 2;
    while (left > 0) {
        msghdr message{};
        message.msg_iov = cursor;
        message.msg_iovlen = static_cast<size_t>(count);
        const ssize_t sent = ::sendmsg(connection.fd, &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        left -= static_cast<size_t>(sent);
        size_t skip = static_cast<size_t>(sent);
        while (count > 0 && skip >= cursor->iov_len) {
            skip -= cursor->iov_len;
            ++cursor;
            --count;
        }
        if (count > 0) {
            cursor->iov_base = static_cast<uint8_t*>(cursor->iov_base) + skip;
            cursor->iov_len -= skip;
        }
    }
    return true;
}

bool Server::HandleOne(Connection& connection, const wire::Request& request, std::span<const uint8_t> payload) {
    wire::Response response;
    switch (request.type) {
        case wire::MessageType::Status: {
            // Command texts come from clients: bytes that are not UTF-8 become U+FFFD.
            const std::string text = bus_->Status().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            return Send(connection, response, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
        }
        case wire::MessageType::Stop:
            running_ = false;
            return Send(connection, response, {});
        case wire::MessageType::Sync:
            DrainOthers(connection.id);
            return Send(connection, response, {});
        case wire::MessageType::AddFault: {
            std::string error;
            const auto json = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
            if (!bus_->AddFault(json, error)) {
                response.result = -EINVAL;
                return Send(connection, response, {reinterpret_cast<const uint8_t*>(error.data()), error.size()});
            }
            return Send(connection, response, {});
        }
        case wire::MessageType::Plug:
        case wire::MessageType::Unplug: {
            // Earlier requests of other clients first: they happened before.
            DrainOthers(connection.id);
            std::string error;
            const auto json = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
            const bool done = request.type == wire::MessageType::Plug ? bus_->Plug(json, error) : bus_->Unplug(json, error);
            if (!done) {
                response.result = -EINVAL;
                return Send(connection, response, {reinterpret_cast<const uint8_t*>(error.data()), error.size()});
            }
            return Send(connection, response, {});
        }
        case wire::MessageType::Reload: {
            // Hang-ups of earlier clients first, so their closes stay before the reload.
            DrainOthers(connection.id);
            std::string error;
            std::vector<Profile> profiles;
            const auto json = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
            if (!json.is_array()) error = "reload: expected an array of profiles";
            for (size_t i = 0; error.empty() && i < json.size(); ++i) {
                auto profile = ParseProfile(json[i], error);
                if (profile) profiles.push_back(std::move(*profile));
            }
            if (error.empty()) bus_->ReplaceChips(profiles, error);
            if (!error.empty()) {
                response.result = -EINVAL;
                return Send(connection, response, {reinterpret_cast<const uint8_t*>(error.data()), error.size()});
            }
            return Send(connection, response, {});
        }
        case wire::MessageType::Open:
        case wire::MessageType::Close:
            bus_->Handle(connection.id, request, payload);  // not answered (see bridge_wire.h)
            return true;
        case wire::MessageType::BulkBatch: {
            const BusReply reply = bus_->HandleBatch(connection.id, request, payload);
            const bool sent = Send(connection, reply.response, reply.payload);
            bus_->Settle();  // while the client goes on
            return sent;
        }
        default: {
            const BusReply reply = bus_->Handle(connection.id, request, payload);
            const bool sent = Send(connection, reply.response, reply.payload);
            bus_->Settle();
            return sent;
        }
    }
}

bool Server::Pump(Connection& connection) {
    connection.busy = true;
    const bool alive = PumpInput(connection);
    connection.busy = false;
    return alive;
}

bool Server::PumpInput(Connection& connection) {
    if (connection.start == connection.end) connection.start = connection.end = 0;
    if (connection.capacity - connection.end < kReadChunk) {
        // Move what is pending to the front, and grow when that is not enough.
        const size_t pending = connection.end - connection.start;
        const size_t wanted = std::max(connection.capacity, pending + kReadChunk);
        if (wanted > connection.capacity) {
            auto bigger = std::make_unique_for_overwrite<uint8_t[]>(wanted);
            if (pending > 0) std::memcpy(bigger.get(), connection.input.get() + connection.start, pending);
            connection.input = std::move(bigger);
            connection.capacity = wanted;
        } else if (pending > 0) {
            std::memmove(connection.input.get(), connection.input.get() + connection.start, pending);
        }
        connection.start = 0;
        connection.end = pending;
    }
    const ssize_t got = ::recv(connection.fd, connection.input.get() + connection.end,
                               connection.capacity - connection.end, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (got <= 0) return false;  // the client went away, maybe in the middle of a request
    connection.end += static_cast<size_t>(got);
    while (connection.end - connection.start >= sizeof(wire::Request)) {
        wire::Request request;
        std::memcpy(&request, connection.input.get() + connection.start, sizeof(request));
        if (request.magic != wire::kRequestMagic || request.payload_length > wire::kMaxPayload) return false;
        const size_t whole = sizeof(request) + request.payload_length;
        if (connection.end - connection.start < whole) break;
        const std::span<const uint8_t> payload(connection.input.get() + connection.start + sizeof(request),
                                               request.payload_length);
        if (!HandleOne(connection, request, payload)) return false;
        connection.start += whole;
    }
    return true;
}

void Server::Drop(uint64_t id) {
    auto found = connections_.find(id);
    if (found == connections_.end()) return;
    ::close(found->second->fd);
    connections_.erase(found);
    accept_resume_ns_ = 0;  // a descriptor is free again
    bus_->DropConnection(id);
}

// Handles whatever other clients have already sent (or their hang-ups), so
// that a Sync answer comes after everything that happened before it.
void Server::DrainOthers(uint64_t except) {
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    for (auto& [id, connection] : connections_) {
        if (id == except || connection->busy) continue;
        fds.push_back({connection->fd, POLLIN, 0});
        ids.push_back(id);
    }
    if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) return;
    for (size_t i = 0; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        auto found = connections_.find(ids[i]);
        if (found != connections_.end() && !Pump(*found->second)) Drop(ids[i]);
    }
}

void Server::Serve() {
    while (running_ && !g_stop_signal) {
        // Chips plugged in later arrive on time even while nobody talks to the daemon.
        const int attach_wait_ms = bus_->AttachDue();
        // Slot 0: new clients, unless accepting pauses; slot 1: the owner's end
        // (fd -1 is ignored by poll).
        const int64_t accept_pause_ns = accept_resume_ns_ - MonotonicNs();
        std::vector<pollfd> fds{{accept_pause_ns > 0 ? -1 : listen_fd_, POLLIN, 0}, {owner_fd_, POLLIN, 0}};
        std::vector<uint64_t> ids{0, 0};
        for (auto& [id, connection] : connections_) {
            fds.push_back({connection->fd, POLLIN, 0});
            ids.push_back(id);
        }
        const bool watch_by_polling = options_.owner && owner_fd_ < 0;
        // A client usually sends its next request right after the answer to the
        // last one: look without sleeping for a while, while that takes no
        // processor from anyone (see AdaptiveSpin), before blocking.
        int ready = ::poll(fds.data(), fds.size(), 0);
        if (ready == 0) {
            if (spin_.Begin(MonotonicNs())) {
                while (ready == 0 && spin_.Continue(MonotonicNs())) ready = ::poll(fds.data(), fds.size(), 0);
                if (ready > 0) {
                    spin_.Hit();
                } else if (spin_.RanOut(MonotonicNs())) {
                    spin_.Miss();
                }
            }
            if (ready == 0) {
                int wait_ms = watch_by_polling ? kOwnerCheckMs : -1;
                if (accept_pause_ns > 0) {
                    const int pause_ms = static_cast<int>(accept_pause_ns / 1'000'000) + 1;
                    wait_ms = wait_ms < 0 ? pause_ms : std::min(wait_ms, pause_ms);
                }
                if (attach_wait_ms >= 0 && (wait_ms < 0 || attach_wait_ms < wait_ms)) wait_ms = attach_wait_ms;
                ready = ::poll(fds.data(), fds.size(), wait_ms);
            }
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents || (watch_by_polling && ::kill(*options_.owner, 0) != 0 && errno == ESRCH)) break;
        if (fds[0].revents & POLLIN) Accept();
        for (size_t i = 2; i < fds.size() && running_; ++i) {
            if (!fds[i].revents) continue;
            auto found = connections_.find(ids[i]);
            if (found == connections_.end()) continue;  // dropped while draining for a Sync
            if (!Pump(*found->second)) Drop(ids[i]);
        }
        transcript_->Flush();  // entries that no answer went out after (a client that went away)
    }
}

void Server::Cleanup() {
    if (!prepared_) return;
    prepared_ = false;
    for (auto& [id, connection] : connections_) ::close(connection->fd);
    connections_.clear();
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(paths_.Socket().c_str());
    }
    if (owner_fd_ >= 0) ::close(owner_fd_);
    if (bus_) {
        bus_->RemoveDeviceFiles();
        bus_->RemoveSysfs();
    }
    ::unlink(paths_.DevfsMarker().c_str());
    if (created_devfs_) ::rmdir(paths_.Devfs().c_str());
    ::unlink(paths_.Pid().c_str());
    transcript_.reset();
    struct stat log {};
    if (::stat(paths_.Log().c_str(), &log) == 0 && log.st_size == 0) ::unlink(paths_.Log().c_str());
    // Last: a daemon starting now finds either this lock held or a new file.
    ::unlink(paths_.Lock().c_str());
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace

int RunDaemon(const DaemonOptions& options, int ready_fd) {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    Server server(options);
    std::string error;
    const bool ready = server.Prepare(error);
    const std::string message = ready ? "OK\n" : error + "\n";
    if (ready_fd >= 0) {
        if (::write(ready_fd, message.data(), message.size()) < 0) {
        }
        ::close(ready_fd);
    }
    if (!ready) return 1;
    server.Serve();
    return 0;
}

}  // namespace vchip
