/*
 * Runs the records page as a command of its own: it reads the arguments, proves that the store
 * opens, starts the page server without a station feed, and then sleeps until a stop signal. Bad
 * arguments end it before anything is opened. The signal mask has to be set before the server
 * starts its threads, and the main thread does nothing but wait until it stops the server.
 */
#include "dashboard_command.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "page_requests.h"
#include "page_server.h"
#include "record_store.h"

const char kDashboardUsage[] =
    "usage: burn-all dashboard --records URL|PATH [--http [ADDRESS:]PORT] [--http-clients N]\n"
    "  Serves the records of every station that writes to one store (a postgresql:// URL,\n"
    "  or an SQLite file) as a read-only page: a summary per station and per port, and\n"
    "  the latest burns with filters (chip id, port, result). Runs until SIGINT, SIGTERM\n"
    "  or SIGHUP.\n"
    "  --records URL|PATH  the records (postgresql://USER@HOST/DB; a password belongs in\n"
    "                      ~/.pgpass or PGPASSWORD)\n"
    "  --http [ADDRESS:]PORT  where to serve (default 127.0.0.1:8080; PORT 0: any free\n"
    "                      port; where it is, is printed on standard error)\n"
    "  --http-clients N    requests served at once besides the spare ones (default 8)\n"
    "  Endpoints: /records (?chip=ID&port=P&result=ok|failed|interrupted|running&since=T),\n"
    "  /api/records (the same filters, JSON). Exit status: 0 when stopped by a signal,\n"
    "  1 when the records or the address cannot be used, 2 for a bad command line.\n";

namespace {

constexpr char kDefaultAddress[] = "127.0.0.1:8080";

}  // namespace

int dashboard_command(const std::vector<std::string>& arguments) {
    page_server_options serve;
    std::string address = kDefaultAddress;
    std::string error;
    bool help = false;
    // The first error ends the loop. Help does not, so a mistake after --help still gives status
    // 2; a repeated option keeps its last value.
    for (std::size_t index = 0; index < arguments.size() && error.empty(); ++index) {
        const std::string& word = arguments[index];
        if (word == "--help" || word == "-h") {
            help = true;
        } else if (word != "--records" && word != "--http" && word != "--http-clients") {
            // Unknown words are refused first, so the branches below deal only with options that
            // take a value, and the next check guarantees that value exists before ++index steps
            // onto it.
            error = "unknown argument " + word;
        } else if (index + 1 >= arguments.size() || arguments[index + 1].empty()) {
            error = word + " needs a value";
        } else if (word == "--records") {
            serve.records = arguments[++index];
        } else if (word == "--http") {
            address = arguments[++index];
        } else {
            const std::string& value = arguments[++index];
            char* end = nullptr;
            const long count = std::strtol(value.c_str(), &end, 10);
            // The value is not empty here, so a character left at end means trailing text ("8x")
            // or no number at all ("x").
            if (*end != '\0' || count < 1 || count > kPageViewersMax) {
                error = "--http-clients wants a count from 1 to " + std::to_string(kPageViewersMax);
            }
            // Also runs for a refused count, but the error then returns 2 before the server sees
            // it.
            serve.viewers = static_cast<int>(count);
        }
    }
    if (error.empty() && !help && serve.records.empty()) error = "--records is needed";
    // The default address takes the same path as a given one, and it is parsed even when help was
    // asked for.
    if (error.empty()) page_listen_address(address, serve.host, serve.port, error);
    if (!error.empty()) {
        std::fprintf(stderr, "burn-all dashboard: %s\n%s", error.c_str(), kDashboardUsage);
        return 2;
    }
    if (help) {
        std::fputs(kDashboardUsage, stdout);
        return 0;
    }
    const std::string shown = record_store_shown(serve.records);
    // The opened store is dropped at once: this only makes an unusable one fail at startup with
    // status 1. The server opens the store again for each records request.
    if (!record_store_open(serve.records, record_access::read, error)) {
        std::fprintf(stderr, "burn-all dashboard: cannot read the records %s: %s\n", shown.c_str(), error.c_str());
        return 1;
    }
    serve.title = "burn-all dashboard";
    // The server's threads start with the stop signals blocked; this thread waits for one.
    sigset_t stops;
    // Threads inherit the mask of the thread that creates them. If the server started first, a
    // stop signal could reach one of its threads and kill the process by default action, skipping
    // server.stop().
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
    ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    page_server server;
    // The null feed selects the dashboard form: the live endpoints are left out, "/" redirects to
    // /records, and the records page gains its summaries.
    if (!server.start(serve, nullptr, error)) {
        std::fprintf(stderr, "burn-all dashboard: %s\n", error.c_str());
        return 1;
    }
    // page_listen_address removed the brackets, so a host such as "::1" gets them back to form a
    // valid URL. The port comes from the server because port 0 is resolved only when binding.
    const bool v6 = serve.host.find(':') != std::string::npos;
    std::fprintf(stderr, "burn-all dashboard: the records of %s are at http://%s%s%s:%d/records\n", shown.c_str(),
                 v6 ? "[" : "", serve.host.c_str(), v6 ? "]" : "", server.port());
    int sig = 0;
    // sigwait returns an error number on failure, and sig is set only when it returns 0.
    while (::sigwait(&stops, &sig) != 0) {
    }
    server.stop();
    std::fprintf(stderr, "burn-all dashboard: stopped by signal %s\n", ::strsignal(sig));
    return 0;
}
