// The driver's side of the page: starts the server when --http asks for it
// and publishes a view of the boards at every change. Without --http every
// call does nothing.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "board.h"
#include "options.h"
#include "page_feed.h"
#include "page_server.h"

class station_page {
public:
    // Starts serving (prints where on standard error); false with a reason
    // when the address cannot be used. `records` is where the burns are recorded.
    bool start(const burn_all_options& options, const std::string& station, const std::string& records,
               std::string& error);

    // The boards changed; `package`: the file and SHA-256 of the package in
    // use (the records' writer reads it); `finished`: burn-all is ending.
    void publish(const std::vector<board>& boards, const std::pair<std::string, std::string>& package,
                 bool finished = false);

    void stop();

private:
    std::unique_ptr<page_feed> feed_;
    std::unique_ptr<page_server> server_;
    std::string station_;
    bool shift_ = false;  // --station: the counts are the shift's
    double started_ = 0;
    double first_burn_ = -1;
};
