// The records as a page: a filter form, the summary of each station (on a
// dashboard) and a table of the latest burns, each linking to its log when
// this station serves it. Every value is escaped; nothing is loaded from
// outside.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "burn_record.h"
#include "page_requests.h"
#include "record_store.h"

struct records_page_input {
    std::string title;
    records_request wanted;
    std::vector<burn_record> records;   // oldest first (shown newest first)
    std::vector<port_summary> summary;  // per station and port (dashboard)
    bool dashboard = false;
    std::function<std::string(const burn_record&)> log_link;  // empty: no link
};

std::string records_page_html(const records_page_input& input);

// Text made safe inside HTML elements and quoted attributes.
std::string html_escape(const std::string& text);
