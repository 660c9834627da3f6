// Headless Chromium driven through chromedriver's WebDriver HTTP API: one
// browser for a whole test binary (or benchmark), pages opened, scripts run
// and screenshots taken in it.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace webdriver {

using nlohmann::json;

// Where Debian puts them.
inline constexpr char kChromium[] = "/usr/bin/chromium";
// Both paths are fixed: the Browser constructor checks that they can be executed and gives up
// otherwise, without searching PATH.
inline constexpr char kChromedriver[] = "/usr/bin/chromedriver";

// A TCP port free now on the loopback (chromedriver needs one named).
inline int FreePort() {
    // The address leaves the port at 0, which makes the kernel pick a free one at bind;
    // getsockname then reads the choice back. The socket is closed before returning so that
    // chromedriver can bind the port itself. The result is 0 when either call fails.
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(sock);
    return port;
}

// Collects six bits per character and emits a byte as soon as eight are there. For "TQ==", T (19)
// and Q (16) give 1232 in 12 bits; shifted right by 4 that is 77, the letter M, and the four bits
// left over are dropped. Padding, line breaks and other characters outside the alphabet are
// skipped.
inline std::string Base64Decode(const std::string& text) {
    std::string out;
    int value = 0, bits = 0;
    for (char c : text) {
        int digit;
        if (c >= 'A' && c <= 'Z') digit = c - 'A';
        else if (c >= 'a' && c <= 'z') digit = c - 'a' + 26;
        else if (c >= '0' && c <= '9') digit = c - '0' + 52;
        else if (c == '+') digit = 62;
        else if (c == '/') digit = 63;
        else continue;
        value = (value << 6) | digit;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xff);
        }
    }
    return out;
}

// Owns one chromedriver process and one browser session in it. Check error() after construction:
// the other calls need the session id that only a successful constructor sets. Commands block
// until chromedriver answers or the client gives up.
class Browser {
public:
    // Starts chromedriver and one headless Chromium of `width` x `height`;
    // error() says why when it could not.
    Browser(const std::filesystem::path& profile_dir, int width, int height) {
        if (::access(kChromium, X_OK) != 0 || ::access(kChromedriver, X_OK) != 0) {
            error_ = "chromium and chromium-driver are not installed (scripts/install-deps installs them)";
            return;
        }
        port_ = FreePort();
        const std::string log = (profile_dir / "chromedriver.log").string();
        // The directory must exist before the fork, because the child opens its log file there.
        std::filesystem::create_directories(profile_dir);
        driver_ = ::fork();
        // The child becomes leader of its own process group, so that the destructor can signal
        // chromedriver and whatever it started in that group with one kill. Its stdout and stderr
        // both go to the log.
        if (driver_ == 0) {
            ::setpgid(0, 0);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(out, 2);
            const std::string port_arg = "--port=" + std::to_string(port_);
            ::execl(kChromedriver, kChromedriver, port_arg.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        // One request can last as long as the script it runs or the browser start it asks for,
        // hence the long read timeout.
        client_->set_read_timeout(120, 0);
        // Ready once it answers its status.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool ready = false;
        while (!ready && std::chrono::steady_clock::now() < end) {
            auto answer = client_->Get("/status");
            // While chromedriver is not listening yet the request fails and `answer` is empty, so
            // it is tested before its status and body are read.
            ready = answer && answer->status == 200 && json::parse(answer->body)["value"]["ready"] == true;
            if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!ready) {
            error_ = "chromedriver did not start (see " + log + ")";
            return;
        }
        // The browser profile lies under `profile_dir`, apart from any user's own. The scale
        // factor of 1 gives a screenshot one pixel per CSS pixel.
        const json capabilities = {
            {"capabilities",
             {{"alwaysMatch",
               {{"browserName", "chrome"},
                {"goog:chromeOptions",
                 {{"binary", kChromium},
                  {"args",
                   {"--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    "--hide-scrollbars", "--no-first-run", "--force-device-scale-factor=1",
                    "--user-data-dir=" + (profile_dir / "profile").string(),
                    "--window-size=" + std::to_string(width) + "," + std::to_string(height)}}}}}}}}};
        const json session = Call("POST", "/session", capabilities);
        if (!session.contains("sessionId")) {
            error_ = "no browser session: " + session.dump();
            return;
        }
        session_ = session["sessionId"];
    }

    ~Browser() {
        // The session is closed first, since chromedriver must still be running to answer the
        // DELETE. The id is empty when the constructor gave up.
        if (!session_.empty()) Call("DELETE", "/session/" + session_, nullptr);
        // The test also covers -1, the value when nothing was forked or fork failed: negated it
        // would be 1 and signal the init process. waitpid then reaps the child.
        if (driver_ > 0) {
            ::kill(-driver_, SIGTERM);
            ::waitpid(driver_, nullptr, 0);
        }
    }

    // Empty exactly when the constructor got a session; later failures of commands do not change
    // it.
    const std::string& error() const { return error_; }

    void Open(const std::string& url) { Call("POST", Path("/url"), {{"url", url}}); }

    // Runs `body` (a function body: `return ...;`) in the page; its value.
    json Run(const std::string& body, const json& arguments = json::array()) {
        // The script sees the elements of `arguments`, a JSON array, as arguments[0] and so on:
        // "return arguments[0] + 1;" with the array [41] yields 42.
        return Call("POST", Path("/execute/sync"), {{"script", body}, {"args", arguments}});
    }

    // Runs `body` until it returns true or `guard` passes; false then.
    bool WaitFor(const std::string& body, std::chrono::seconds guard = std::chrono::seconds(120)) {
        const auto end = std::chrono::steady_clock::now() + guard;
        while (std::chrono::steady_clock::now() < end) {
            // Only the JSON value true ends the wait; 1 or a string does not. A script error comes
            // back as an object, so it counts as not yet and the script is run again.
            if (Run(body) == true) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // The page as a PNG.
    std::string Screenshot() { return Base64Decode(Call("GET", Path("/screenshot"), nullptr).get<std::string>()); }

private:
    std::string Path(const std::string& tail) const { return "/session/" + session_ + tail; }

    json Call(const std::string& method, const std::string& path, const json& body) {
        // GET and DELETE send no body, which is why their callers pass nullptr; any other method
        // name is sent as a POST.
        httplib::Result answer = method == "GET"      ? client_->Get(path)
                                 : method == "DELETE" ? client_->Delete(path)
                                                      : client_->Post(path, body.dump(), "application/json");
        // Transport failures and unreadable replies become an object with an "error" key, so
        // callers get JSON in every case and no exception from the parse.
        if (!answer) return json{{"error", "no answer from chromedriver"}};
        json value = json::parse(answer->body, nullptr, false);
        if (value.is_discarded() || !value.contains("value")) return json{{"error", answer->body}};
        // WebDriver puts results and its own errors alike under "value"; the HTTP status is not
        // looked at, so callers tell them apart by content.
        return value["value"];
    }

    std::string error_;
    int port_ = 0;
    // Process id of chromedriver and also its group id; -1 until the fork.
    pid_t driver_ = -1;
    std::unique_ptr<httplib::Client> client_;
    std::string session_;
};

// Width and height of a PNG from its header; false when it is not one.
inline bool PngSize(const std::string& png, int& width, int& height) {
    // The size test comes first because the fields read reach up to byte 23: 8 signature bytes, 4
    // of chunk length, 4 of chunk type, then width and height. On false the two outputs are left
    // as they were.
    if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0) return false;
    // PNG numbers are big-endian: 00 00 05 00 is 1280. The casts keep bytes from 0x80 up from
    // being sign-extended into the higher ones.
    const auto be32 = [&](std::size_t at) {
        return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
               (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
    };
    width = be32(16);
    height = be32(20);
    return true;
}

}  // namespace webdriver
