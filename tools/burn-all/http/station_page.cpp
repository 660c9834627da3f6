/*
 * Connects the driver to the page server: start creates the feed and the server, publish turns the
 * boards into one view and hands it to the feed, and stop takes both down. A null feed_ marks the
 * page as off, which is how publish knows to return at once. The server holds a plain pointer to
 * the feed, so the feed must be created before it and destroyed after it.
 */
#include "station_page.h"

#include <chrono>
#include <cstdio>

#include "page_requests.h"

namespace {

// The driver's clock (steady, in seconds), as board times are kept.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string file_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

bool station_page::start(const burn_all_options& options, const std::string& station, const std::string& records,
                         std::string& error) {
    // The zero point for uptime and for the first burn's offset.
    started_ = now();
    shift_ = options.station;
    if (options.http.empty()) return true;
    page_server_options serve;
    if (!page_listen_address(options.http, serve.host, serve.port, error)) return false;
    serve.viewers = options.http_clients;
    serve.records = records;
    serve.logs = options.logs;
    serve.title = station;
    station_ = station;
    feed_ = std::make_unique<page_feed>();
    server_ = std::make_unique<page_server>();
    if (!server_->start(serve, feed_.get(), error)) {
        server_.reset();
        feed_.reset();
        return false;
    }
    const bool v6 = serve.host.find(':') != std::string::npos;
    std::fprintf(stderr, "burn-all: the page is at http://%s%s%s:%d/\n", v6 ? "[" : "", serve.host.c_str(),
                 v6 ? "]" : "", server_->port());
    return true;
}

void station_page::publish(const std::vector<board>& boards, const std::pair<std::string, std::string>& package,
                           bool finished) {
    if (!feed_) return;
    // One reading serves the whole view, so uptime and the running boards' elapsed times agree.
    const double clock = now();
    station_view view;
    view.station = station_;
    view.uptime = clock - started_;
    view.finished = finished;
    view.time_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    view.ports.reserve(boards.size());
    double latest_start = 0;
    std::string flow;
    for (const board& b : boards) {
        view.ports.push_back(port_view_of(b, clock, shift_));
        // Keeps the smallest offset across calls, so a board that starts another burn later does
        // not move it.
        if (b.started > 0 && (first_burn_ < 0 || b.started - started_ < first_burn_)) first_burn_ = b.started - started_;
        // The flow of the latest burn that reported one.
        if (!b.record.flow_name.empty() && b.started >= latest_start) {
            latest_start = b.started;
            flow = b.record.flow_name + (b.record.flow_version.empty() ? "" : " " + b.record.flow_version);
        }
    }
    // An empty hash leaves both package fields empty.
    if (!package.second.empty()) {
        view.package = file_name(package.first) + (flow.empty() ? "" : " (" + flow + ")");
        view.package_sha256 = package.second;
    }
    view.first_burn = first_burn_;
    feed_->publish(std::move(view));
}

void station_page::stop() {
    if (server_) server_->stop();
    server_.reset();
    feed_.reset();
}
