// The station's page: a read-only HTTP server on its own threads. It reads
// the live state only from a page_feed and the records through its own
// connection to the store, so nothing it does waits on a burn or makes a
// burn wait. Endpoints (GET only):
//   /             the live page (one static file, no outside resources)
//   /events       server-sent events: the view as JSON at every change
//   /api/ports    the view as JSON
//   /api/records  the records as JSON (filters: chip, port, result, since, limit)
//   /records      the records as a table with the same filters, each row
//                 linking to its burn's log
//   /logs/NAME    a log file directly in the station's log folder
// A dashboard (no feed) serves only the records, with a per-station summary.
#pragma once

#include <memory>
#include <string>

#include "page_feed.h"

// Viewers of /events at once, unless asked otherwise.
constexpr int kPageViewersDefault = 8;
constexpr int kPageViewersMax = 256;

struct page_server_options {
    std::string host = "127.0.0.1";
    int port = 0;                          // 0: any free port
    int viewers = kPageViewersDefault;     // /events streams at once
    std::string records;                   // where the records are read (empty: none)
    std::string logs;                      // folder of the logs served (empty: none)
    std::string title = "burn-all";        // the station's name, for the records page
};

class page_server {
public:
    page_server();
    ~page_server();
    page_server(const page_server&) = delete;
    page_server& operator=(const page_server&) = delete;

    // Binds the address and starts serving on threads of its own; `feed`
    // null makes a dashboard. False with a reason when the address cannot be
    // used or the logs folder cannot be opened.
    bool start(const page_server_options& options, page_feed* feed, std::string& error);

    // The port it listens on (the one chosen when 0 was asked).
    int port() const;

    // Ends every stream and request and joins the threads; called by the
    // destructor too.
    void stop();

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};
