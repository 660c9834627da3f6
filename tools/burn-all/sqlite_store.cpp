// The records store in one SQLite file: WAL journal (readers never block the
// station, a killed process loses no committed burn), a busy time-out for a
// second process on the same file, the schema version in PRAGMA user_version
// with one migration per version, prepared statements with bound parameters.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <string>
#include <vector>

#include "record_sql.h"
#include "record_store.h"

namespace {

// How long a write waits for another process's transaction on the file.
// Long: a transaction lasts milliseconds, but SQLite does not queue the
// waiters, so under load one writer can miss many of the other's gaps; the
// station never waits on it (records are written on their own thread).
constexpr int kBusyMilliseconds = 30000;

// Migration N takes the schema from version N to N+1.
const char* const kMigrations[] = {
    "CREATE TABLE burns ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  station TEXT NOT NULL,"
    "  port TEXT NOT NULL,"
    "  chip_id TEXT,"
    "  package_file TEXT,"
    "  package_sha256 TEXT,"
    "  flow_name TEXT,"
    "  flow_version TEXT,"
    "  started TEXT NOT NULL,"
    "  ended TEXT,"
    "  result TEXT NOT NULL CHECK (result IN ('running', 'ok', 'failed', 'interrupted')),"
    "  failed_step TEXT,"
    "  failed_message TEXT,"
    "  log_file TEXT,"
    "  owner TEXT);"
    "CREATE INDEX burns_started ON burns (started);"
    "CREATE INDEX burns_chip_id ON burns (chip_id);"
    "CREATE INDEX burns_running ON burns (station, result);"
    "CREATE TABLE partitions ("
    "  burn_id INTEGER NOT NULL REFERENCES burns (id) ON DELETE CASCADE,"
    "  position INTEGER NOT NULL,"
    "  name TEXT NOT NULL,"
    "  bytes INTEGER NOT NULL,"
    "  digest TEXT,"
    "  verified TEXT NOT NULL CHECK (verified IN ('yes', 'no', 'not asked')),"
    "  seconds REAL NOT NULL,"
    "  PRIMARY KEY (burn_id, position));",
};
// The number of migrations is also the version of a fully migrated file, so appending an entry
// raises it. With one entry it is 1: a new file has user_version 0, runs entry 0 and is then
// marked 1.
constexpr int kSchemaVersion = static_cast<int>(sizeof kMigrations / sizeof kMigrations[0]);

// One prepared statement, reset for each use.
class statement {
public:
    statement() = default;
    // Not copyable: two copies would finalize the same handle.
    statement(const statement&) = delete;
    statement& operator=(const statement&) = delete;
    // Finalizing a null handle does nothing, so a statement that was never prepared, as after a
    // failed open, needs no check here.
    ~statement() { sqlite3_finalize(handle_); }

    // Call it once per object, since the handle is overwritten. The persistent flag tells SQLite
    // that the statement will be kept and used many times.
    bool prepare(sqlite3* db, const char* sql) { return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &handle_, nullptr) == SQLITE_OK; }
    // A reset alone keeps the old parameter values, so the bindings are cleared too: a parameter
    // left unbound is then NULL, not a value from the previous use.
    sqlite3_stmt* use() {
        sqlite3_reset(handle_);
        sqlite3_clear_bindings(handle_);
        return handle_;
    }
    // Ends a use that read rows, so the transaction can end.
    void done() { sqlite3_reset(handle_); }

private:
    sqlite3_stmt* handle_ = nullptr;
};

// The index of parameter $n (SQLite numbers named parameters as they first appear).
int at(sqlite3_stmt* s, int n) { return sqlite3_bind_parameter_index(s, ("$" + std::to_string(n)).c_str()); }

// SQLITE_TRANSIENT makes SQLite copy the bytes, so `text` may be a temporary. Empty text stays an
// empty string here, not NULL.
void bind_text(sqlite3_stmt* s, int n, const std::string& text) {
    sqlite3_bind_text(s, at(s, n), text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Empty text is stored as NULL (not known).
void bind_text_or_null(sqlite3_stmt* s, int n, const std::string& text) {
    if (text.empty()) {
        sqlite3_bind_null(s, at(s, n));
    } else {
        bind_text(s, n, text);
    }
}

// NULL reads back as empty text, the reverse of bind_text_or_null. The byte count is asked for
// after the text, because fetching the text may convert the value and change its size.
std::string column_text(sqlite3_stmt* s, int index) {
    const unsigned char* text = sqlite3_column_text(s, index);
    return text != nullptr ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(s, index))) : std::string();
}

// Shared by the burns query and the partitions query, so both select with the same values. All
// four are bound as text, the flag too, and an empty field arrives as an empty string, not as
// NULL.
void bind_filter(sqlite3_stmt* s, const record_filter& filter) {
    bind_text(s, 1, filter.chip_id);
    bind_text(s, 2, filter.port);
    bind_text(s, 3, filter.since);
    bind_text(s, 4, filter.failed ? "1" : "0");
}

// A record_store over one SQLite connection. open() must succeed before any other call, since it
// sets the connection and prepares the statements. Writes go through transaction(); query() holds
// a read transaction of its own.
class sqlite_store final : public record_store {
public:
    sqlite_store(std::string path, record_access access) : path_(std::move(path)), access_(access) {}

    bool open(std::string& error);
    bool burn_started(burn_record& record, std::string& error) override;
    bool burn_ended(burn_record& record, std::string& error) override;
    bool mark_interrupted(const std::string& station, const std::function<bool(const std::string&)>& alive, int& marked,
                          std::string& error) override;
    bool query(const record_filter& filter, std::vector<burn_record>& records, std::string& error) override;

private:
    // Call it right after the failing step: sqlite3_errmsg describes the connection's latest call.
    // It returns false so that a caller can return its result directly.
    bool fail(std::string& error, const std::string& what) {
        error = what + ": " + sqlite3_errmsg(db_);
        return false;
    }
    // Runs all the statements in the string, which the multi-statement migration relies on. SQLite
    // allocates the message, so it is copied and then freed.
    bool exec(const char* sql, std::string& error) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
        error = message != nullptr ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        return false;
    }
    // Runs `work` inside one write transaction; rolled back when it fails.
    template <typename Work>
    bool transaction(std::string& error, Work work) {
        // IMMEDIATE takes the write lock now, so the wait for another writer happens here, under
        // the busy time-out. A plain BEGIN that reads first could be refused at its first write,
        // without a wait, if another process had written in between.
        if (!exec("BEGIN IMMEDIATE", error)) return false;
        if (work() && exec("COMMIT", error)) return true;
        // The rollback's own error is kept apart, so the caller still sees why the work or the
        // commit failed. After some errors SQLite has already rolled back, and then ROLLBACK
        // itself fails.
        std::string ignored;
        exec("ROLLBACK", ignored);
        return false;
    }
    // For statements that return no rows; a row counts as a failure too. One that ran to
    // SQLITE_DONE does not hold the transaction open, so it needs no done().
    bool step_done(sqlite3_stmt* s, std::string& error, const char* what) {
        return sqlite3_step(s) == SQLITE_DONE || fail(error, what);
    }
    int user_version();
    bool migrate(std::string& error);
    bool prepare(std::string& error);
    bool write_burn(burn_record& record, std::string& error);
    bool write_partitions(const burn_record& record, std::string& error);

    // sqlite3_close refuses to close while a statement is not finalized, hence the member order
    // below.
    struct closer {
        void operator()(sqlite3* db) const { sqlite3_close(db); }
    };

    std::string path_;
    record_access access_;
    // Before the statements: they are finalized first, then it is closed.
    std::unique_ptr<sqlite3, closer> connection_;
    // The same pointer that connection_ owns, for the calls into SQLite.
    sqlite3* db_ = nullptr;
    statement insert_burn_, update_burn_, delete_partitions_, insert_partition_, running_, mark_interrupted_,
        query_burns_, query_partitions_;
};

// Returns -1 when the version cannot be read; a new, empty database gives 0. It prepares its own
// statement because it runs before prepare(), when the tables may not exist yet.
int sqlite_store::user_version() {
    sqlite3_stmt* s = nullptr;
    int version = -1;
    if (sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
        version = sqlite3_column_int(s, 0);
    }
    sqlite3_finalize(s);
    return version;
}

// Each turn applies one migration in its own transaction, and the last finds nothing to do. For a
// new file, the first turn reads 0, creates the tables and sets 1; the second reads 1 and stops.
// Schema and number commit together, so a killed process leaves no half-made step.
bool sqlite_store::migrate(std::string& error) {
    for (;;) {
        // Read again inside the transaction: another station may have migrated.
        bool done = false;
        const bool ok = transaction(error, [&] {
            const int version = user_version();
            if (version < 0) return fail(error, "cannot read the schema version");
            if (version > kSchemaVersion) {
                error = "the records were written by a newer burn-all (schema version " + std::to_string(version) +
                        ", this one knows up to " + std::to_string(kSchemaVersion) + ")";
                return false;
            }
            if (version == kSchemaVersion) {
                done = true;
                return true;
            }
            // The checks above leave 0 to kSchemaVersion - 1, so the index is in range.
            if (!exec(kMigrations[version], error)) return false;
            // A number of ours, not outside input: PRAGMA takes no parameters.
            const std::string set = "PRAGMA user_version = " + std::to_string(version + 1);
            return exec(set.c_str(), error);
        });
        if (!ok) return false;
        if (done) return true;
    }
}

// The statements come last because SQLite compiles them against existing tables. A reader cannot
// migrate, so it accepts the current schema version only.
bool sqlite_store::open(std::string& error) {
    const bool write = access_ == record_access::write;
    const int flags = (write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY);
    const int opened = sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr);
    // SQLite usually hands back a connection even when opening fails. Owning it before the check
    // gets it closed, and fail() can still read its message.
    connection_.reset(db_);
    if (opened != SQLITE_OK) return fail(error, "cannot open it");
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kBusyMilliseconds);
    if (!write) {
        const int version = user_version();
        if (version < 0) return fail(error, "cannot read it as a records file");
        if (version != kSchemaVersion) {
            error = "not a records file of this burn-all (schema version " + std::to_string(version) + ")";
            return false;
        }
        return prepare(error);
    }
    // SQLite may fall back to read-only when the file cannot be written, so a successful open does
    // not prove write access.
    if (sqlite3_db_readonly(db_, "main") == 1) {
        error = "the file is read-only";
        return false;
    }
    // Read back: a database that cannot take WAL (or is none) says so here.
    sqlite3_stmt* s = nullptr;
    std::string mode;
    if (sqlite3_prepare_v2(db_, "PRAGMA journal_mode = WAL", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
        mode = column_text(s, 0);
    }
    sqlite3_finalize(s);
    if (mode != "wal") return fail(error, "cannot use it as a records file");
    // FULL: a commit is on disk before the station goes on (a power cut, not
    // only a killed process, keeps every finished burn).
    if (!exec("PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON", error)) return false;
    if (!migrate(error)) return false;
    return prepare(error);
}

bool sqlite_store::prepare(std::string& error) {
    // A reader prepares the writing statements too; preparing one writes nothing, so this works on
    // a read-only connection.
    const std::pair<statement*, const char*> statements[] = {
        {&insert_burn_, kRecordInsertBurn},
        {&update_burn_, kRecordUpdateBurn},
        {&delete_partitions_, kRecordDeletePartitions},
        {&insert_partition_, kRecordInsertPartition},
        {&running_, kRecordRunning},
        {&mark_interrupted_, kRecordMarkInterrupted},
        {&query_burns_, kRecordQueryBurns},
        {&query_partitions_, kRecordQueryPartitions},
    };
    for (const auto& [prepared, sql] : statements) {
        if (!prepared->prepare(db_, sql)) return fail(error, "cannot prepare a statement");
    }
    return true;
}

// The burn's own row: inserted when it has no id yet, else updated.
bool sqlite_store::write_burn(burn_record& record, std::string& error) {
    // Zero can mean "no row yet" because SQLite's automatic ids here start at 1.
    const bool insert = record.id == 0;
    sqlite3_stmt* s = insert ? insert_burn_.use() : update_burn_.use();
    const auto fields = record_text_fields(record);
    // The text fields take $1 onwards in the order of record_text_fields, and an update takes the
    // id as the next number: after three fields it would be $4. The SQL must number its parameters
    // the same way.
    int n = 1;
    for (const std::string* field : fields) bind_text_or_null(s, n++, *field);
    if (!insert) sqlite3_bind_int64(s, at(s, n), record.id);
    if (!step_done(s, error, "cannot store the burn")) return false;
    // The last row id is kept per connection, so another process's insert cannot change it. The
    // row is not committed yet, which is why the callers put the id back on failure.
    if (insert) record.id = sqlite3_last_insert_rowid(db_);
    return true;
}

// Replaces the whole list: without the delete, storing a burn again would collide on (burn_id,
// position). It runs after write_burn, which sets the id, and in the same transaction. Positions
// count from 0 in list order.
bool sqlite_store::write_partitions(const burn_record& record, std::string& error) {
    sqlite3_stmt* s = delete_partitions_.use();
    sqlite3_bind_int64(s, at(s, 1), record.id);
    if (!step_done(s, error, "cannot store the partitions")) return false;
    int position = 0;
    for (const partition_record& partition : record.partitions) {
        s = insert_partition_.use();
        sqlite3_bind_int64(s, at(s, 1), record.id);
        sqlite3_bind_int(s, at(s, 2), position++);
        bind_text(s, 3, partition.name);
        sqlite3_bind_int64(s, at(s, 4), static_cast<sqlite3_int64>(partition.bytes));
        bind_text_or_null(s, 5, partition.digest);
        bind_text(s, 6, partition.verified);
        sqlite3_bind_double(s, at(s, 7), partition.seconds);
        if (!step_done(s, error, "cannot store a partition")) return false;
    }
    return true;
}

bool sqlite_store::burn_started(burn_record& record, std::string& error) {
    // Cleared first so that write_burn inserts, even for a record used before.
    record.id = 0;
    const bool ok = transaction(error, [&] { return write_burn(record, error); });
    if (!ok) record.id = 0;
    return ok;
}

bool sqlite_store::burn_ended(burn_record& record, std::string& error) {
    // The burn and its partitions commit together. A record with id 0, whose start was not stored,
    // is inserted here; if that fails, the old id returns, so a retry does not update a row that
    // was rolled back.
    const int64_t id = record.id;
    const bool ok = transaction(error, [&] { return write_burn(record, error) && write_partitions(record, error); });
    if (!ok) record.id = id;
    return ok;
}

// `alive` gets the second column of each running row of the station. It is called inside the write
// transaction, so a slow one holds up other writers, and it must not call back into this store.
bool sqlite_store::mark_interrupted(const std::string& station, const std::function<bool(const std::string&)>& alive,
                                    int& marked, std::string& error) {
    marked = 0;
    int count = 0;
    const bool ok = transaction(error, [&] {
        // The ids are gathered first, so no row is updated while the select is still reading.
        std::vector<int64_t> gone;
        sqlite3_stmt* s = running_.use();
        bind_text(s, 1, station);
        int step = SQLITE_ROW;
        while ((step = sqlite3_step(s)) == SQLITE_ROW) {
            if (!alive(column_text(s, 1))) gone.push_back(sqlite3_column_int64(s, 0));
        }
        running_.done();
        if (step != SQLITE_DONE) return fail(error, "cannot read the running burns");
        for (const int64_t id : gone) {
            s = mark_interrupted_.use();
            sqlite3_bind_int64(s, at(s, 1), id);
            bind_text(s, 2, kRecordInterruptedMessage);
            if (!step_done(s, error, "cannot mark a burn interrupted")) return false;
            count += sqlite3_changes(db_);
        }
        return true;
    });
    // Set only after the commit; a rolled back run reports 0.
    if (ok) marked = count;
    return ok;
}

bool sqlite_store::query(const record_filter& filter, std::vector<burn_record>& records, std::string& error) {
    records.clear();
    // One read transaction: the burns and their partitions from one snapshot.
    if (!exec("BEGIN", error)) return false;
    // A lambda called at once, so that its early returns still reach the resets and the COMMIT
    // below.
    const bool ok = [&] {
        sqlite3_stmt* s = query_burns_.use();
        bind_filter(s, filter);
        // From burn id to index in `records`; an index stays valid when the vector grows, a
        // pointer would not.
        std::unordered_map<int64_t, std::size_t> places;
        int step = SQLITE_ROW;
        while ((step = sqlite3_step(s)) == SQLITE_ROW) {
            burn_record record;
            record.id = sqlite3_column_int64(s, 0);
            // These point into `record`, so the loop fills it in place. Columns 1 onwards must
            // follow the order of record_text_fields.
            const auto fields = record_text_fields(record);
            int index = 1;
            for (std::string* field : fields) *field = column_text(s, index++);
            places[record.id] = records.size();
            records.push_back(std::move(record));
        }
        if (step != SQLITE_DONE) return fail(error, "cannot read the records");
        s = query_partitions_.use();
        bind_filter(s, filter);
        while ((step = sqlite3_step(s)) == SQLITE_ROW) {
            const auto place = places.find(sqlite3_column_int64(s, 0));
            if (place == places.end()) continue;
            partition_record partition;
            partition.name = column_text(s, 1);
            partition.bytes = static_cast<uint64_t>(sqlite3_column_int64(s, 2));
            partition.digest = column_text(s, 3);
            partition.verified = column_text(s, 4);
            partition.seconds = sqlite3_column_double(s, 5);
            records[place->second].partitions.push_back(std::move(partition));
        }
        if (step != SQLITE_DONE) return fail(error, "cannot read the partitions");
        return true;
    }();
    // Reset before the COMMIT: a select stopped midway would keep the snapshot open.
    query_burns_.done();
    query_partitions_.done();
    std::string ignored;
    exec("COMMIT", ignored);
    return ok;
}

}  // namespace

// On failure the half-opened store is destroyed here, which closes its connection, and the caller
// gets null with `error` set.
std::unique_ptr<record_store> sqlite_store_open(const std::string& path, record_access access, std::string& error) {
    auto store = std::make_unique<sqlite_store>(path, access);
    if (!store->open(error)) return nullptr;
    return store;
}
