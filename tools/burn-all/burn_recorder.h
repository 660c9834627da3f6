// What the driver records of its burns: one record per burn, written when it
// starts and when it ends. A store that cannot be used at the start stops
// burn-all before any burn; one that fails later does not stop the burns,
// but every failure is said at once on standard error, the records it could
// not store are printed whole at the end, and the run ends non-zero.
//
// The store is written by a thread of its own, in the order the burns start
// and end: a slow or unreachable database never holds the driver's loop
// (the table, the burns' pipes). Only `finish` waits for it, and for a
// bounded time.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "board.h"
#include "record_store.h"

class burn_recorder {
public:
    burn_recorder();
    ~burn_recorder();
    burn_recorder(const burn_recorder&) = delete;
    burn_recorder& operator=(const burn_recorder&) = delete;

    // Opens the store for `station` and marks "interrupted" the burns a
    // killed burn-all of this station left "running". False with a reason.
    bool open(const std::string& where, const std::string& station, std::string& error);
    // The same with a store already open (`shown`: its name in messages).
    bool open(std::unique_ptr<record_store> store, const std::string& shown, const std::string& station,
              std::string& error);

    // The burn of `b` has started (pkgburner is running): `program` is the
    // pkgburner, whose package is read for its digest (by the writer).
    void started(board& b, const std::string& program);

    // It has ended; `interrupted`: stopped by a signal to burn-all.
    void ended(board& b, bool interrupted);

    // The package the writer read last, its file and SHA-256 (both empty
    // before the first burn, or when it could not be read): burns' records
    // get theirs on the writer's thread, after the page has shown them.
    std::pair<std::string, std::string> package() const;

    // Waits at most `seconds` for the writer to store what is queued and to
    // try the records it could not store once more; then true when every
    // operation succeeded, else false with a report in `report` (the records
    // still not stored, as JSON lines).
    bool finish(std::string& report, double seconds = kFlushSeconds);

    // The longest `finish` waits by default.
    static constexpr double kFlushSeconds = 15;
    // Writes waiting at most: beyond it a burn's start is not queued (its end
    // then stores the whole record); an end is always queued.
    static constexpr std::size_t kQueueRoom = 1024;

    // What this process writes as a record's owner, and whether the process
    // an owner names still runs (on this machine, since its boot).
    static std::string owner_of_this_process();
    static bool owner_alive(const std::string& owner);

    struct shared;

private:
    std::shared_ptr<shared> shared_;
    std::thread writer_;
    std::string station_;
    std::string owner_;
    std::string program_;  // the pkgburner of the burns
};

// The station name when none is given: the host name.
std::string burn_recorder_default_station();

// SHA-256 of a file as 64 hex digits; empty when it cannot be read.
std::string file_sha256(const std::string& path);
