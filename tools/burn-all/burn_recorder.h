// What the driver records of its burns: one record per burn, written when it
// starts and when it ends. A store that cannot be used at the start stops
// burn-all before any burn; one that fails later does not stop the burns,
// but every failure is said at once on standard error, the records it could
// not store are printed whole at the end, and the run ends non-zero.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "record_store.h"

class burn_recorder {
public:
    // Opens the store for `station` and marks "interrupted" the burns a
    // killed burn-all of this station left "running". False with a reason.
    bool open(const std::string& where, const std::string& station, std::string& error);

    // The burn of `b` has started (pkgburner is running): `program` is the
    // pkgburner, whose package is read for its digest.
    void started(board& b, const std::string& program);

    // It has ended; `interrupted`: stopped by a signal to burn-all.
    void ended(board& b, bool interrupted);

    // Tries the records it could not store once more; then true when every
    // operation succeeded, else false with a report in `report` (the records
    // still not stored, as JSON lines).
    bool finish(std::string& report);

    // What this process writes as a record's owner, and whether the process
    // an owner names still runs (on this machine, since its boot).
    static std::string owner_of_this_process();
    static bool owner_alive(const std::string& owner);

private:
    void failed(const std::string& what, const std::string& why);

    std::unique_ptr<record_store> store_;
    std::string where_;  // fit to print
    std::string station_;
    std::string owner_;
    std::vector<burn_record> unstored_;
    int failures_ = 0;
};

// The station name when none is given: the host name.
std::string burn_recorder_default_station();

// SHA-256 of a file as 64 hex digits; empty when it cannot be read.
std::string file_sha256(const std::string& path);
