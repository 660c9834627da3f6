#include "page_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <httplib.h>
#include <mutex>
#include <thread>
#include <vector>

#include "page_requests.h"
#include "record_format.h"
#include "record_store.h"
#include "records_page.h"

extern const unsigned char kPageHtml[];
extern const std::size_t kPageHtmlSize;

namespace {

// Threads beside the viewers' streams, for the page, the API and the records.
constexpr int kSpareWorkers = 4;
// Accepted connections that wait for a thread; past this the server stops
// accepting (the kernel's backlog then refuses the rest), so a flood holds a
// bounded number of descriptors.
constexpr std::size_t kQueuedConnectionsMax = 16;
// Kernel send buffer of each connection: what a viewer that stops reading
// can hold before its stream is dropped.
constexpr int kSendBufferBytes = 64 * 1024;
// A request must arrive, and every write must progress, within this.
constexpr time_t kReadTimeoutSeconds = 2;
constexpr time_t kWriteTimeoutSeconds = 2;
constexpr time_t kKeepAliveSeconds = 2;
constexpr std::size_t kKeepAliveRequests = 20;
// GET has no body.
constexpr std::size_t kRequestBodyMax = 0;
// A stream sends at most one view per gap (the latest; those between are
// skipped), and a comment when nothing changed for the heartbeat, which also
// finds a viewer that has gone.
constexpr std::chrono::milliseconds kStreamGap{100};
constexpr std::chrono::milliseconds kStreamHeartbeat{5000};
// Log files are sent in pieces of this size.
constexpr std::size_t kLogPiece = 64 * 1024;
// No outside resource can be loaded, and nothing may frame the page.
constexpr char kSecurityPolicy[] =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
    "img-src data:; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

// Accepted connections go to a fixed set of threads through a bounded queue;
// a full queue holds the accepting thread.
class bounded_pool : public httplib::TaskQueue {
public:
    explicit bounded_pool(std::size_t threads) {
        for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    }

    void enqueue(std::function<void()> job) override {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [&] { return jobs_.size() < kQueuedConnectionsMax || shutdown_; });
        jobs_.push_back(std::move(job));
        lock.unlock();
        ready_.notify_one();
    }

    void shutdown() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            shutdown_ = true;
        }
        ready_.notify_all();
        room_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }

private:
    void work() {
        while (true) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [&] { return !jobs_.empty() || shutdown_; });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            room_.notify_one();
            job();
        }
    }

    std::vector<std::thread> threads_;
    std::deque<std::function<void()>> jobs_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    bool shutdown_ = false;
};

void refuse(httplib::Response& response, int status, const std::string& why) {
    response.status = status;
    response.set_content(why + "\n", "text/plain; charset=utf-8");
}

// A viewer's place among the streams; given back when its stream ends.
struct viewer_slot {
    explicit viewer_slot(std::atomic<int>& count) : count_(count) {}
    ~viewer_slot() { --count_; }
    std::atomic<int>& count_;
};

// A log file open for sending.
struct open_file {
    explicit open_file(int descriptor) : fd(descriptor) {}
    ~open_file() { ::close(fd); }
    int fd;
};

}  // namespace

struct page_server::impl {
    page_server_options options;
    page_feed* feed = nullptr;
    httplib::Server server;
    std::thread listener;
    int port = 0;
    int logs_dir = -1;
    std::string logs_path;  // canonical, to tell this station's logs from others
    std::atomic<int> viewers{0};
    std::mutex records_mutex;  // one records query at a time

    using handler = void (impl::*)(const httplib::Request&, httplib::Response&);
    struct endpoint {
        const char* path;  // a pattern as the library matches it
        handler serve;
        bool live;         // needs the station's feed (not on a dashboard)
    };
    static const endpoint kEndpoints[];

    void page(const httplib::Request&, httplib::Response& response);
    void events(const httplib::Request&, httplib::Response& response);
    void ports(const httplib::Request&, httplib::Response& response);
    void api_records(const httplib::Request& request, httplib::Response& response);
    void records(const httplib::Request& request, httplib::Response& response);
    void log(const httplib::Request& request, httplib::Response& response);

    bool read_records(const records_request& wanted, std::vector<burn_record>& out, std::vector<port_summary>* summary,
                      std::string& error);
    std::string log_link(const burn_record& record) const;
};

const page_server::impl::endpoint page_server::impl::kEndpoints[] = {
    {"/", &impl::page, true},
    {"/events", &impl::events, true},
    {"/api/ports", &impl::ports, true},
    {"/api/records", &impl::api_records, false},
    {"/records", &impl::records, false},
    {R"(/logs/(.*))", &impl::log, true},
};

void page_server::impl::page(const httplib::Request&, httplib::Response& response) {
    response.set_content(reinterpret_cast<const char*>(kPageHtml), kPageHtmlSize, "text/html; charset=utf-8");
}

void page_server::impl::events(const httplib::Request&, httplib::Response& response) {
    if (++viewers > options.viewers) {
        --viewers;
        refuse(response, 503, "too many viewers (at most " + std::to_string(options.viewers) + ")");
        return;
    }
    auto slot = std::make_shared<viewer_slot>(viewers);
    response.set_header("Cache-Control", "no-store");
    // A stream that ends ends its connection: nothing waits for another request on it.
    response.set_header("Connection", "close");
    page_feed* source = feed;
    uint64_t sent = 0;
    bool first = true;
    response.set_chunked_content_provider(
        "text/event-stream", [source, slot, sent, first](std::size_t, httplib::DataSink& sink) mutable {
            uint64_t version = 0;
            std::shared_ptr<const station_view> view =
                first ? source->latest(version) : source->wait_newer(sent, kStreamHeartbeat, version);
            // Closing still sends the last view: it holds how the burns ended.
            const bool closing = source->closed();
            std::string message = first ? "retry: 1000\n\n" : "";
            first = false;
            if (view && version != sent) {
                message += "data: " + station_view_json(*view) + "\n\n";
                sent = version;
            } else if (message.empty() && !closing) {
                message = ": idle\n\n";
            }
            if (!message.empty() && !sink.write(message.data(), message.size())) return false;
            // A finished station sends no more: the stream ends after its last view.
            if (closing || (view && view->finished)) {
                sink.done();
                return true;
            }
            source->pause(kStreamGap);
            return true;
        });
}

void page_server::impl::ports(const httplib::Request&, httplib::Response& response) {
    uint64_t version = 0;
    std::shared_ptr<const station_view> view = feed->latest(version);
    response.set_header("Cache-Control", "no-store");
    response.set_content(view ? station_view_json(*view) : station_view_json(station_view{}), "application/json");
}

bool page_server::impl::read_records(const records_request& wanted, std::vector<burn_record>& out,
                                     std::vector<port_summary>* summary, std::string& error) {
    std::lock_guard<std::mutex> lock(records_mutex);
    std::unique_ptr<record_store> store = record_store_open(options.records, record_access::read, error);
    if (!store) return false;
    std::vector<burn_record> all;
    if (!store->query(wanted.filter, all, error)) return false;
    if (summary != nullptr && !store->summarize(record_filter{}, *summary, error)) return false;
    for (burn_record& record : all) {
        if (wanted.result.empty() || record.result == wanted.result) out.push_back(std::move(record));
    }
    // The latest ones, oldest first.
    if (out.size() > static_cast<std::size_t>(wanted.limit)) {
        out.erase(out.begin(), out.end() - wanted.limit);
    }
    return true;
}

void page_server::impl::api_records(const httplib::Request& request, httplib::Response& response) {
    records_request wanted;
    std::string error;
    if (!page_records_request(request.params, wanted, error)) return refuse(response, 400, error);
    std::vector<burn_record> found;
    if (options.records.empty() || !read_records(wanted, found, nullptr, error)) {
        return refuse(response, 503, "the records cannot be read: " + error);
    }
    response.set_header("Cache-Control", "no-store");
    response.set_content(records_text(found, record_format::json), "application/json");
}

std::string page_server::impl::log_link(const burn_record& record) const {
    if (logs_dir < 0 || record.log_file.empty()) return {};
    const std::filesystem::path file(record.log_file);
    const std::string name = file.filename().string();
    std::error_code ignored;
    if (!page_log_name_valid(name) || std::filesystem::weakly_canonical(file.parent_path(), ignored) != logs_path) {
        return {};
    }
    return "/logs/" + name;
}

void page_server::impl::records(const httplib::Request& request, httplib::Response& response) {
    records_request wanted;
    std::string error;
    if (!page_records_request(request.params, wanted, error)) return refuse(response, 400, error);
    std::vector<burn_record> found;
    std::vector<port_summary> summary;
    if (options.records.empty() || !read_records(wanted, found, feed == nullptr ? &summary : nullptr, error)) {
        return refuse(response, 503, "the records cannot be read: " + error);
    }
    records_page_input input{options.title, wanted, found, summary, feed == nullptr,
                             [this](const burn_record& record) { return log_link(record); }};
    response.set_header("Cache-Control", "no-store");
    response.set_content(records_page_html(input), "text/html; charset=utf-8");
}

void page_server::impl::log(const httplib::Request& request, httplib::Response& response) {
    const std::string name = request.matches.size() > 1 ? request.matches[1].str() : "";
    if (!page_log_name_valid(name)) return refuse(response, 400, "not a log name");
    if (logs_dir < 0) return refuse(response, 404, "no logs here");
    const int fd = ::openat(logs_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (fd >= 0) ::close(fd);
        return refuse(response, 404, "no such log");
    }
    auto file = std::make_shared<open_file>(fd);
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_content_provider(static_cast<std::size_t>(info.st_size), "text/plain; charset=utf-8",
                                  [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                      std::vector<char> piece(std::min(length, kLogPiece));
                                      const ssize_t n = ::pread(file->fd, piece.data(), piece.size(),
                                                                static_cast<off_t>(offset));
                                      // A log that shrank is cut here (the length was promised).
                                      if (n <= 0) return false;
                                      return sink.write(piece.data(), static_cast<std::size_t>(n));
                                  });
}

page_server::page_server() : impl_(std::make_unique<impl>()) {}

page_server::~page_server() { stop(); }

int page_server::port() const { return impl_->port; }

bool page_server::start(const page_server_options& options, page_feed* feed, std::string& error) {
    impl& self = *impl_;
    self.options = options;
    self.feed = feed;
    if (feed != nullptr && !options.logs.empty()) {
        self.logs_dir = ::open(options.logs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::error_code failure;
        self.logs_path = std::filesystem::weakly_canonical(options.logs, failure).string();
        if (self.logs_dir < 0 || failure) {
            error = "cannot open the log folder " + options.logs + " for the page";
            return false;
        }
    }
    httplib::Server& server = self.server;
    const std::size_t workers = static_cast<std::size_t>(options.viewers + kSpareWorkers);
    server.new_task_queue = [workers] { return new bounded_pool(workers); };
    server.set_socket_options([](int sock) {
        const int on = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Accepted connections take the listening socket's send buffer.
        const int bytes = kSendBufferBytes;
        ::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    });
    server.set_read_timeout(kReadTimeoutSeconds, 0);
    server.set_write_timeout(kWriteTimeoutSeconds, 0);
    server.set_keep_alive_timeout(kKeepAliveSeconds);
    server.set_keep_alive_max_count(kKeepAliveRequests);
    server.set_payload_max_length(kRequestBodyMax);
    server.set_default_headers({{"Content-Security-Policy", kSecurityPolicy},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Referrer-Policy", "no-referrer"}});
    // Read-only: any other method is refused before routing.
    server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
        if (request.method != "GET") {
            response.set_header("Allow", "GET");
            refuse(response, 405, "read-only: GET only");
            return httplib::Server::HandlerResponse::Handled;
        }
        // The library reads no body for GET: one sent would be taken for the next request.
        const std::string length = request.get_header_value("Content-Length");
        if ((!length.empty() && length != "0") || request.has_header("Transfer-Encoding")) {
            refuse(response, 413, "a GET has no body");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
        if (response.body.empty()) {
            response.set_content(response.status == 404 ? "not found\n" : "refused\n", "text/plain; charset=utf-8");
        }
    });
    server.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        refuse(response, 500, "internal error");
    });
    for (const impl::endpoint& entry : impl::kEndpoints) {
        if (entry.live && feed == nullptr) continue;
        impl::handler serve = entry.serve;
        server.Get(entry.path, [&self, serve](const httplib::Request& request, httplib::Response& response) {
            (self.*serve)(request, response);
        });
    }
    if (feed == nullptr) {
        server.Get("/", [](const httplib::Request&, httplib::Response& response) { response.set_redirect("/records"); });
    }
    if (options.port == 0) {
        self.port = server.bind_to_any_port(options.host);
        if (self.port < 0) self.port = 0;
    } else if (server.bind_to_port(options.host, options.port)) {
        self.port = options.port;
    }
    if (self.port == 0) {
        error = "cannot listen on " + options.host + ":" + std::to_string(options.port) + " for the page";
        return false;
    }
    self.listener = std::thread([&server] { server.listen_after_bind(); });
    return true;
}

void page_server::stop() {
    impl& self = *impl_;
    if (self.feed != nullptr) self.feed->close();
    // Each stream sends its last view (how the burns ended) before the
    // server stops writing; a viewer that does not read is given up after
    // the write time-out.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(kWriteTimeoutSeconds + 1);
    while (self.viewers > 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (self.listener.joinable()) {
        self.server.stop();
        self.listener.join();
    }
    if (self.logs_dir >= 0) ::close(self.logs_dir);
    self.logs_dir = -1;
}
