// The page's server as a client meets it, through raw sockets against the
// real burn-all (with a stand-in pkgburner and a sysfs tree made by the
// test): what it refuses, what it serves, and what it holds at most.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "driver_process.h"
#include "records_test_support.h"
#include "test_files.h"
#include "build_tree.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using burn_all_test::kHangGuard;

int Connect(int port, int receive_buffer = 0) {
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(sock);
        return -1;
    }
    return sock;
}

void SendAll(int sock, const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::send(sock, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;  // the server may close early on what it refuses
        done += static_cast<std::size_t>(n);
    }
}

// Reads until the server closes, or until `enough` says the answer is whole.
std::string Receive(int sock, const std::function<bool(const std::string&)>& enough = nullptr) {
    std::string answer;
    char buffer[4096];
    const auto end = std::chrono::steady_clock::now() + kHangGuard;
    while (std::chrono::steady_clock::now() < end && !(enough && enough(answer))) {
        pollfd p{sock, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    return answer;
}

// One request on its own connection (closed after it); the whole answer.
std::string Ask(int port, const std::string& request) {
    const int sock = Connect(port);
    if (sock < 0) return "";
    SendAll(sock, request);
    // (Not half-closed: the library takes that for a client that has gone.)
    std::string answer = Receive(sock);
    ::close(sock);
    return answer;
}

std::string Get(int port, const std::string& target) {
    return Ask(port, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
}

int Status(const std::string& answer) {
    std::smatch m;
    return std::regex_search(answer, m, std::regex("^HTTP/1\\.[01] ([0-9]{3}) ")) ? std::stoi(m[1]) : 0;
}

std::string Body(const std::string& answer) {
    const std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

int OpenDescriptors(pid_t pid) {
    int count = 0;
    std::error_code error;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        ++count;
    }
    return count;
}

class PageServer : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() / ("page-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        for (const char* sub : {"sysfs/bus/usb/devices", "fake", "locks", "logs"}) fs::create_directories(dir_ / sub);
        fs::permissions(dir_ / "locks", fs::perms::owner_all);
        fs::copy_file(FAKE_PKGBURNER, dir_ / "pkgburner");
        fs::permissions(dir_ / "pkgburner", fs::perms::owner_all);
    }
    void TearDown() override {
        if (d_.pid > 0 && d_.status < 0) {
            ::kill(d_.pid, SIGKILL);
            d_.Wait();
        }
        fs::remove_all(dir_);
    }

    void Device(const std::string& port) {
        const fs::path device = dir_ / "sysfs/bus/usb/devices" / port;
        fs::create_directories(device);
        std::ofstream(device / "idVendor") << "5a3c\n";
        std::ofstream(device / "idProduct") << "c003\n";
    }

    // burn-all with its page on a free port; returns once it serves.
    void Start(std::vector<std::string> args) {
        args.insert(args.begin(), {BURN_ALL_BINARY, "--pkgburner", (dir_ / "pkgburner").string(), "--logs",
                                   (dir_ / "logs").string(), "--http", "0"});
        Launch(args, "the page is at http://127\\.0\\.0\\.1:([0-9]+)/");
    }

    // Runs `args` in the background; returns once its standard error names
    // the port it serves on (`where`, the port its first group).
    void Launch(std::vector<std::string> args, const std::string& where) {
        std::vector<std::string> environment = {"UPDATE_SYSFS_ROOT=" + (dir_ / "sysfs").string(),
                                                "BURN_ALL_LOCK_DIR=" + (dir_ / "locks").string(),
                                                "FAKE_DIR=" + (dir_ / "fake").string(), "PATH=/usr/bin:/bin"};
        d_.out = dir_ / "out";
        d_.err = dir_ / "err";
        std::vector<char*> argv;
        for (std::string& word : args) argv.push_back(word.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& line : environment) envp.push_back(line.data());
        envp.push_back(nullptr);
        const std::string out = d_.out.string();
        const std::string err = d_.err.string();
        d_.pid = ::fork();
        if (d_.pid == 0) {
            ::dup2(::open("/dev/null", O_RDONLY), 0);
            ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
            ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        const std::regex pattern(where);
        const auto end = std::chrono::steady_clock::now() + kHangGuard;
        std::smatch found;
        std::string text;
        while (!std::regex_search(text = d_.Err(), found, pattern) && std::chrono::steady_clock::now() < end) {
            int raw = 0;
            if (::waitpid(d_.pid, &raw, WNOHANG) == d_.pid) {
                d_.pid = -1;
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_FALSE(found.empty()) << text;
        port_ = std::stoi(found[1].str());
    }

    // A whole burn-all run (the stand-in burns), to its end.
    int Burn(std::vector<std::string> args) {
        args.insert(args.begin(), {BURN_ALL_BINARY, "--pkgburner", (dir_ / "pkgburner").string(), "--logs",
                                   (dir_ / "logs").string(), "--wait", "30"});
        std::string command;
        for (const std::string& word : args) command += "'" + word + "' ";
        const std::string environment = "UPDATE_SYSFS_ROOT='" + (dir_ / "sysfs").string() + "' BURN_ALL_LOCK_DIR='" +
                                        (dir_ / "locks").string() + "' FAKE_DIR='" + (dir_ / "fake").string() + "' ";
        const int raw = std::system(("env " + environment + command + ">/dev/null 2>&1").c_str());
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }

    fs::path dir_;
    burn_all_test::DriverProcess d_;
    int port_ = 0;
};

// What a client may not do, and what it may: one request each.
TEST_F(PageServer, RefusesBadRequests) {
    test_files::WriteAll(dir_ / "logs" / "0-9.log", "=== a burn's log ===\n");
    test_files::WriteAll(dir_ / "secret.log", "not a log of this station\n");
    fs::create_symlink(dir_ / "secret.log", dir_ / "logs" / "outside.log");
    fs::create_directories(dir_ / "logs" / "folder.log");
    // A port whose board never comes: burn-all waits, and serves.
    Start({"--port", "1-1", "--wait", "600"});
    const std::string host = "Host: localhost\r\nConnection: close\r\n";
    const struct {
        const char* what;
        std::string request;
        int status;
    } cases[] = {
        {"the page", "GET / HTTP/1.1\r\n" + host + "\r\n", 200},
        {"the ports", "GET /api/ports HTTP/1.1\r\n" + host + "\r\n", 200},
        {"the records", "GET /records?port=1-1&result=failed HTTP/1.1\r\n" + host + "\r\n", 200},
        {"a log", "GET /logs/0-9.log HTTP/1.1\r\n" + host + "\r\n", 200},
        {"unknown path", "GET /admin HTTP/1.1\r\n" + host + "\r\n", 404},
        {"unknown api", "GET /api/ports/1-1 HTTP/1.1\r\n" + host + "\r\n", 404},
        {"POST", "POST /api/ports HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 405},
        {"PUT", "PUT /records HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 405},
        {"DELETE", "DELETE /logs/0-9.log HTTP/1.1\r\n" + host + "\r\n", 405},
        {"a body on GET", "GET / HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello", 413},
        {"a long target", "GET /" + std::string(10000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414},
        {"a long header", "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(10000, 'b') + "\r\n\r\n", 400},
        // (0: closed without an answer)
        {"no request line", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 0},
        {"no version", "GET /\r\n\r\n", 400},
        {"traversal, encoded", "GET /logs/..%2f..%2fsecret.log HTTP/1.1\r\n" + host + "\r\n", 400},
        {"traversal, plain", "GET /logs/../secret.log HTTP/1.1\r\n" + host + "\r\n", 400},
        {"the records file", "GET /logs/burn-records.sqlite HTTP/1.1\r\n" + host + "\r\n", 400},
        {"a link out of the logs", "GET /logs/outside.log HTTP/1.1\r\n" + host + "\r\n", 404},
        {"a folder", "GET /logs/folder.log HTTP/1.1\r\n" + host + "\r\n", 404},
        {"a missing log", "GET /logs/1-1.log HTTP/1.1\r\n" + host + "\r\n", 404},
        {"a bad filter", "GET /api/records?since=yesterday HTTP/1.1\r\n" + host + "\r\n", 400},
        {"an unknown filter", "GET /records?sort=chip HTTP/1.1\r\n" + host + "\r\n", 400},
    };
    for (const auto& c : cases) {
        const std::string answer = Ask(port_, c.request);
        EXPECT_EQ(Status(answer), c.status) << c.what << ":\n" << answer.substr(0, 300);
        EXPECT_EQ(answer.find("not a log of this station"), std::string::npos) << c.what;
    }
    EXPECT_EQ(Body(Get(port_, "/logs/0-9.log")), "=== a burn's log ===\n");
    const std::string page = Get(port_, "/");
    // One file, nothing from outside.
    EXPECT_NE(page.find("Content-Security-Policy: default-src 'none';"), std::string::npos);
    EXPECT_EQ(Body(page).find("http"), std::string::npos);
    // None of it reached the station: it still waits for its board.
    const json ports = json::parse(Body(Get(port_, "/api/ports")));
    ASSERT_EQ(ports["ports"].size(), 1u);
    EXPECT_EQ(ports["ports"][0]["port"], "1-1");
    EXPECT_EQ(ports["ports"][0]["state"], "waiting");
    ::kill(d_.pid, SIGTERM);
    ASSERT_TRUE(d_.Wait());
    EXPECT_EQ(d_.status, 128 + SIGTERM);
}

// A flood of connections that send nothing holds a bounded number of
// descriptors; once it ends the page answers again. Viewers past the
// limit are refused.
TEST_F(PageServer, CapsConnectionsAndViewers) {
    Start({"--port", "1-1", "--wait", "600", "--http-clients", "2"});
    const int before = OpenDescriptors(d_.pid);
    std::vector<int> flood;
    for (int i = 0; i < 200; ++i) {
        const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address);
        flood.push_back(sock);
    }
    // Two viewers' and four spare threads busy, sixteen waiting and one in
    // the accepting thread's hand: then no more. The kernel hands the flood
    // over in bursts (a full backlog drops connections until their retry),
    // so the count is watched while the server works through it: until two
    // rounds of its threads have dropped their idle connections.
    const int workers = 2 + 4;
    const int cap = workers + 16 + 1;
    int most = 0;
    std::vector<bool> dropped(flood.size(), false);
    int dropped_count = 0;
    const auto end = std::chrono::steady_clock::now() + kHangGuard;
    while (dropped_count < 2 * workers && std::chrono::steady_clock::now() < end) {
        most = std::max(most, OpenDescriptors(d_.pid));
        std::vector<pollfd> watched;
        for (int sock : flood) watched.push_back({sock, POLLIN, 0});
        ::poll(watched.data(), watched.size(), 10);
        for (std::size_t i = 0; i < watched.size(); ++i) {
            if (dropped[i] || watched[i].revents == 0) continue;
            char byte;
            if (::recv(flood[i], &byte, 1, MSG_DONTWAIT) == 0 || (watched[i].revents & (POLLHUP | POLLERR)) != 0) {
                dropped[i] = true;
                ++dropped_count;
            }
        }
    }
    EXPECT_GE(dropped_count, 2 * workers) << "the server dropped too few idle connections";
    EXPECT_GE(most, before + workers) << "the flood never reached the server";
    // (two more for what the driver may have open for a moment)
    EXPECT_LE(most, before + cap + 2);
    for (int sock : flood) ::close(sock);
    EXPECT_EQ(Status(Get(port_, "/api/ports")), 200);

    const std::string events = "GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const auto has_view = [](const std::string& s) { return s.find("data: {") != std::string::npos; };
    std::vector<int> viewers;
    for (int i = 0; i < 2; ++i) {
        viewers.push_back(Connect(port_));
        SendAll(viewers.back(), events);
        const std::string first = Receive(viewers.back(), has_view);
        EXPECT_EQ(Status(first), 200) << first;
        EXPECT_NE(first.find("Content-Type: text/event-stream"), std::string::npos) << first;
        EXPECT_TRUE(has_view(first)) << first;
    }
    const std::string third = Ask(port_, events);
    EXPECT_EQ(Status(third), 503) << third;
    EXPECT_NE(third.find("too many viewers (at most 2)"), std::string::npos);
    for (int sock : viewers) ::close(sock);
    ::kill(d_.pid, SIGTERM);
    ASSERT_TRUE(d_.Wait());
}

// A viewer that never reads does not hold the burns or the end of burn-all;
// a viewer that reads sees every board end.
TEST_F(PageServer, AViewerThatNeverReadsHoldsNothing) {
    const std::vector<std::string> ports = {"1-1", "1-2", "1-3", "1-4"};
    Start({"--port", "1-1", "--port", "1-2", "--port", "1-3", "--port", "1-4", "--wait", "600"});
    const int stalled = Connect(port_, 4096);
    SendAll(stalled, "GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n");
    const int reader = Connect(port_);
    SendAll(reader, "GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n");
    // The boards arrive once both viewers are there.
    EXPECT_NE(Receive(reader, [](const std::string& s) { return s.find("data: {") != std::string::npos; }), "");
    for (const std::string& port : ports) Device(port);
    // Every board ends in the view the reader gets, and burn-all ends on its own.
    const std::string seen = Receive(reader, [](const std::string& s) {
        return s.find("\"finished\":true") != std::string::npos;
    });
    ASSERT_TRUE(d_.Wait());
    EXPECT_EQ(d_.status, 0) << d_.Out() << d_.Err();
    const std::size_t last = seen.rfind("data: ");
    ASSERT_NE(last, std::string::npos) << seen;
    const json view = json::parse(seen.substr(last + 6, seen.find('\n', last) - last - 6));
    EXPECT_EQ(view["counts"]["burned"], 4);
    for (const json& p : view["ports"]) EXPECT_EQ(p["state"], "ok") << p.dump();
    ::close(stalled);
    ::close(reader);
}

// The dashboard: the records of two stations in one PostgreSQL, a summary per
// station, the same filters; nothing of a station's live page or logs.
TEST_F(PageServer, DashboardOverTwoStations) {
    std::string why;
    const std::string url = records_test::NewDatabase("page_dashboard", why);
    if (url.empty()) GTEST_SKIP() << why;
    Device("1-1");
    Device("1-2");
    std::ofstream(dir_ / "fake" / "behaviour-1-2") << "fail";
    EXPECT_EQ(Burn({"--records", url, "--station-name", "line-1", "--port", "1-1", "--port", "1-2"}), 1);
    EXPECT_EQ(Burn({"--records", url, "--station-name", "line-2", "--port", "1-1"}), 0);

    Launch({BURN_ALL_BINARY, "dashboard", "--records", url, "--http", "127.0.0.1:0"},
           "are at http://127\\.0\\.0\\.1:([0-9]+)/records");
    const std::string page = Body(Get(port_, "/records"));
    const std::size_t stations = page.find("<table id=\"stations\">");
    ASSERT_NE(stations, std::string::npos) << page;
    const std::string summary = page.substr(stations, page.find("</table>", stations) - stations);
    EXPECT_NE(summary.find("<tr><td>line-1</td><td class=\"num\">2</td><td class=\"num\">2</td>"
                           "<td class=\"num\">1</td><td class=\"num\">50.0 %</td></tr>"),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find("<tr><td>line-2</td><td class=\"num\">1</td><td class=\"num\">1</td>"
                           "<td class=\"num\">0</td><td class=\"num\">100.0 %</td></tr>"),
              std::string::npos)
        << summary;
    const json failed = json::parse(Body(Get(port_, "/api/records?result=failed")));
    ASSERT_EQ(failed.size(), 1u) << failed.dump();
    EXPECT_EQ(failed[0]["station"], "line-1");
    EXPECT_EQ(failed[0]["port"], "1-2");
    EXPECT_EQ(failed[0]["failed_step"], "partition boot");
    EXPECT_EQ(json::parse(Body(Get(port_, "/api/records?port=1-1"))).size(), 2u);
    EXPECT_EQ(Status(Get(port_, "/")), 302);
    for (const char* live : {"/events", "/api/ports", "/logs/1-1.log"}) EXPECT_EQ(Status(Get(port_, live)), 404) << live;
    ::kill(d_.pid, SIGTERM);
    ASSERT_TRUE(d_.Wait());
    EXPECT_EQ(d_.status, 0) << d_.Err();
}

}  // namespace
