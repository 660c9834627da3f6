// The records store: one operation per thing a station does with its
// records, and one backend per database behind it (SQLite for a file,
// PostgreSQL for several stations). Every operation is one transaction:
// either all of it is stored or nothing is, and a failure leaves a reason in
// `error` (never an exception). Times are ISO 8601 UTC text (burn_record.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "burn_record.h"

// Which records a query wants; an empty field matches everything.
struct record_filter {
    std::string chip_id;  // as record_chip_id_normalize gives it
    std::string port;
    std::string since;    // records started at or after (record_time_normalize)
    bool failed = false;  // only "failed" and "interrupted" burns
};

// What a port has burned: a bad cable or hub port shows as a high failure
// rate or a slow median.
struct port_summary {
    std::string station;
    std::string port;
    long boards = 0;    // burns that ended (ok, failed or interrupted)
    long failures = 0;  // of them, not ok
    double failure_rate = 0;     // failures / boards
    double median_seconds = -1;  // of the burns that ended ok (-1: none)
};

class record_store {
public:
    virtual ~record_store() = default;

    // Stores a new burn (its result "running") and sets record.id.
    virtual bool burn_started(burn_record& record, std::string& error) = 0;

    // Stores how the burn ended: result, end, chip id, flow, failure and the
    // partitions. A record whose start was never stored (id 0) is stored
    // whole, so a store that failed at the start loses nothing it took later.
    virtual bool burn_ended(burn_record& record, std::string& error) = 0;

    // Marks "interrupted" the burns of `station` still "running" whose owner
    // `alive` says is gone (a burn-all that was killed); `marked` counts them.
    virtual bool mark_interrupted(const std::string& station, const std::function<bool(const std::string&)>& alive,
                                  int& marked, std::string& error) = 0;

    // The records that match, oldest first, each with its partitions.
    virtual bool query(const record_filter& filter, std::vector<burn_record>& records, std::string& error) = 0;

    // Per station and port, of the records that match.
    bool summarize(const record_filter& filter, std::vector<port_summary>& summaries, std::string& error);
};

enum class record_access {
    write,  // a station: the file is made when missing, the schema created or migrated
    read,   // a query: nothing is made or changed (a read-only file will do)
};

// Opens `where`: a "postgresql://" or "postgres://" URL, else a file path
// for SQLite. Null with a reason when the store cannot be used (unreachable,
// not a database, read-only for writing, newer schema, ...).
std::unique_ptr<record_store> record_store_open(const std::string& where, record_access access, std::string& error);

// `where` fit to print: a password in a URL is replaced by "***".
std::string record_store_shown(const std::string& where);

// The backends (record_store_open picks one).
std::unique_ptr<record_store> sqlite_store_open(const std::string& path, record_access access, std::string& error);
std::unique_ptr<record_store> postgres_store_open(const std::string& url, std::string& error);
