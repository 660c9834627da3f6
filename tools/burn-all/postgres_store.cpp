// The records store in PostgreSQL, for several stations writing one record:
// the same tables as the SQLite file, created or migrated on first use
// (under an advisory lock, so two stations starting at once do not race),
// the version in a table of its own, every statement sent by PQexecParams
// with its values as parameters.
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "record_sql.h"
#include "record_store.h"

namespace {

// Seconds to wait for the server when the URL does not say (libpq waits for
// ever by default, and a station must not hang at its start).
constexpr char kConnectTimeout[] = "10";
// Key of the advisory lock that serializes schema changes ("burnrec").
constexpr char kSchemaLock[] = "6450893123593318";

// Migration N takes the schema from version N to N+1; one statement each.
const std::vector<std::vector<const char*>> kMigrations = {
    {
        "CREATE TABLE burns ("
        "  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
        "  station text NOT NULL,"
        "  port text NOT NULL,"
        "  chip_id text,"
        "  package_file text,"
        "  package_sha256 text,"
        "  flow_name text,"
        "  flow_version text,"
        "  started text NOT NULL,"
        "  ended text,"
        "  result text NOT NULL CHECK (result IN ('running', 'ok', 'failed', 'interrupted')),"
        "  failed_step text,"
        "  failed_message text,"
        "  log_file text,"
        "  owner text)",
        "CREATE INDEX burns_started ON burns (started)",
        "CREATE INDEX burns_chip_id ON burns (chip_id)",
        "CREATE INDEX burns_running ON burns (station, result)",
        "CREATE TABLE partitions ("
        "  burn_id bigint NOT NULL REFERENCES burns (id) ON DELETE CASCADE,"
        "  position integer NOT NULL,"
        "  name text NOT NULL,"
        "  bytes bigint NOT NULL,"
        "  digest text,"
        "  verified text NOT NULL CHECK (verified IN ('yes', 'no', 'not asked')),"
        "  seconds double precision NOT NULL,"
        "  PRIMARY KEY (burn_id, position))",
    },
};
// Appending a list to kMigrations raises this by one. A list that databases have already run must
// stay as it is: a database at version 1 skips entry 0, so an edit there would never reach it.
const int kSchemaVersion = static_cast<int>(kMigrations.size());

// PostgreSQL's own additions: the new id back, and the running burns locked
// until they are marked.
const std::string kInsertBurn = std::string(kRecordInsertBurn) + " RETURNING id";
// The row locks last until the transaction ends, so this has to run inside one, as
// mark_interrupted() does.
const std::string kRunning = std::string(kRecordRunning) + " FOR UPDATE";

using parameter = std::optional<std::string>;  // nullopt: NULL

// Empty text is stored as NULL (not known).
parameter text_or_null(const std::string& text) { return text.empty() ? std::nullopt : parameter(text); }

// Strings from PQgetvalue live inside the result, so they must be copied before its result_ptr
// goes out of scope.
struct result_deleter {
    void operator()(PGresult* result) const { PQclear(result); }
};
using result_ptr = std::unique_ptr<PGresult, result_deleter>;

// libpq wants PQfinish even for a connection that failed, so open() can return early and leave the
// freeing to this.
struct connection_deleter {
    void operator()(PGconn* connection) const { PQfinish(connection); }
};

// libpq ends its messages with a newline, which would break the line they are put into. A null
// text gives an empty string.
std::string trimmed(const char* text) {
    std::string line = text != nullptr ? text : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    return line;
}

// Holds one connection, on which each operation runs as a transaction of its own through
// transaction(), with run() sending the statements. open() must have succeeded before any other
// method is called. There is no lock here and libpq does not allow one connection in two threads
// at once, so callers must take turns.
class postgres_store final : public record_store {
public:
    explicit postgres_store(std::string url) : url_(std::move(url)) {}

    bool open(std::string& error);
    bool burn_started(burn_record& record, std::string& error) override;
    bool burn_ended(burn_record& record, std::string& error) override;
    bool mark_interrupted(const std::string& station, const std::function<bool(const std::string&)>& alive, int& marked,
                          std::string& error) override;
    bool query(const record_filter& filter, std::vector<burn_record>& records, std::string& error) override;

private:
    // Runs one statement; null with a reason when it failed.
    result_ptr run(const char* sql, const std::vector<parameter>& parameters, std::string& error) {
        // The pointers borrow from parameters, which outlives the call; a null pointer is sent as
        // SQL NULL.
        std::vector<const char*> values;
        for (const parameter& p : parameters) values.push_back(p ? p->c_str() : nullptr);
        // No parameter types are given, so the server infers them or follows casts such as
        // $1::bigint. The final 0 asks for results as text, which is why callers convert numbers
        // themselves. PQexecParams takes one statement per call.
        result_ptr result(PQexecParams(connection_.get(), sql, static_cast<int>(values.size()), nullptr,
                                       values.data(), nullptr, nullptr, 0));
        // libpq returns no result at all when memory ran out or the statement could not be sent;
        // that counts as a failure, and the reason is then on the connection.
        const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
        error = trimmed(result ? PQresultErrorMessage(result.get()) : PQerrorMessage(connection_.get()));
        if (error.empty()) error = trimmed(PQerrorMessage(connection_.get()));
        return nullptr;
    }
    // A lost connection is made again before an operation (a server restart
    // mid-shift costs the operations that ran into it, not the rest).
    bool connected(std::string& error) {
        // PQstatus turns bad only after an operation has hit the broken connection, so that one
        // fails and the next one reconnects here. PQreset blocks while it tries, with the settings
        // of the first connection.
        if (PQstatus(connection_.get()) != CONNECTION_OK) PQreset(connection_.get());
        if (PQstatus(connection_.get()) == CONNECTION_OK) return true;
        error = "cannot reach the records server: " + trimmed(PQerrorMessage(connection_.get()));
        return false;
    }
    // Runs work between begin and COMMIT, and rolls back when either work or the COMMIT fails.
    // work must return false after any failed statement: PostgreSQL answers COMMIT in an aborted
    // transaction with a rollback that libpq reports as a success.
    template <typename Work>
    bool transaction(const char* begin, std::string& error, Work work) {
        if (!connected(error) || !run(begin, {}, error)) return false;
        if (work() && run("COMMIT", {}, error)) return true;
        // A separate string, so a failing ROLLBACK does not overwrite the reason the caller should
        // see.
        std::string ignored;
        run("ROLLBACK", {}, ignored);
        return false;
    }
    bool migrate(std::string& error);
    bool write_burn(burn_record& record, std::string& error);

    // Read by open() alone; a reconnect uses the copy libpq keeps.
    std::string url_;
    std::unique_ptr<PGconn, connection_deleter> connection_;
};

bool postgres_store::open(std::string& error) {
    // The URL's own settings come after, so they win over these defaults.
    const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
    // The last argument, 1, lets dbname hold a whole URL: "?connect_timeout=3" in it replaces the
    // 10.
    const char* values[] = {kConnectTimeout, "burn-all", url_.c_str(), nullptr};
    connection_.reset(PQconnectdbParams(keys, values, 1));
    // Null only when libpq could not allocate; a refused connection is an object with a bad
    // status, tested next.
    if (!connection_) {
        error = "out of memory";
        return false;
    }
    if (PQstatus(connection_.get()) != CONNECTION_OK) {
        error = trimmed(PQerrorMessage(connection_.get()));
        return false;
    }
    // The server's notices ("already exists, skipping") are not the station's business.
    PQsetNoticeProcessor(connection_.get(), [](void*, const char*) {}, nullptr);
    return migrate(error);
}

// PostgreSQL can roll back CREATE TABLE too, so a migration that fails halfway leaves the old
// schema and the old version number.
bool postgres_store::migrate(std::string& error) {
    return transaction("BEGIN", error, [&] {
        // Taken before the first CREATE, since two sessions can collide even on IF NOT EXISTS. The
        // lock goes with the transaction: a second station waits here, then reads the finished
        // version and migrates nothing.
        if (!run("SELECT pg_advisory_xact_lock($1::bigint)", {std::string(kSchemaLock)}, error) ||
            !run("CREATE TABLE IF NOT EXISTS burn_records_version (version integer NOT NULL)", {}, error)) {
            return false;
        }
        result_ptr found = run("SELECT version FROM burn_records_version", {}, error);
        if (!found) return false;
        int version = 0;
        // No row means a new database; the 0 is inserted so that the UPDATE at the end has a row
        // to change.
        if (PQntuples(found.get()) > 0) {
            version = std::atoi(PQgetvalue(found.get(), 0, 0));
        } else if (!run("INSERT INTO burn_records_version (version) VALUES (0)", {}, error)) {
            return false;
        }
        // Must come before that UPDATE, which would otherwise lower the stored number.
        if (version > kSchemaVersion) {
            error = "the records were written by a newer burn-all (schema version " + std::to_string(version) +
                    ", this one knows up to " + std::to_string(kSchemaVersion) + ")";
            return false;
        }
        // From version 0 with one migration, entry 0 runs and the loop ends at 1; a database
        // already at 1 runs none.
        for (; version < kSchemaVersion; ++version) {
            for (const char* sql : kMigrations[static_cast<std::size_t>(version)]) {
                if (!run(sql, {}, error)) return false;
            }
        }
        return static_cast<bool>(
            run("UPDATE burn_records_version SET version = $1::integer", {std::to_string(kSchemaVersion)}, error));
    });
}

// Inserts when the id is 0, else updates that row. The new id is set before the COMMIT, so callers
// put the old one back when the transaction fails.
bool postgres_store::write_burn(burn_record& record, std::string& error) {
    std::vector<parameter> parameters;
    // The order of record_text_fields() is the order of the placeholders in both statements; the
    // id follows as the last one, for the update only.
    for (const std::string* field : record_text_fields(record)) {
        parameters.push_back(text_or_null(*field));
    }
    if (record.id != 0) {
        parameters.push_back(std::to_string(record.id));
        return static_cast<bool>(run(kRecordUpdateBurn, parameters, error));
    }
    result_ptr inserted = run(kInsertBurn.c_str(), parameters, error);
    if (!inserted) return false;
    record.id = std::strtoll(PQgetvalue(inserted.get(), 0, 0), nullptr, 10);
    return true;
}

bool postgres_store::burn_started(burn_record& record, std::string& error) {
    record.id = 0;
    const bool ok = transaction("BEGIN", error, [&] { return write_burn(record, error); });
    // With the id at 0, a later burn_ended() inserts the whole burn instead of updating a row that
    // was never committed.
    if (!ok) record.id = 0;
    return ok;
}

bool postgres_store::burn_ended(burn_record& record, std::string& error) {
    const int64_t id = record.id;
    const bool ok = transaction("BEGIN", error, [&] {
        // Old partitions are deleted first, so ending the same burn twice does not collide on the
        // key (burn_id, position).
        if (!write_burn(record, error) || !run(kRecordDeletePartitions, {std::to_string(record.id)}, error)) return false;
        int position = 0;
        for (const partition_record& partition : record.partitions) {
            char seconds[32];
            // 17 significant digits bring a double back exactly; the longest such text is 24
            // characters, which fits.
            std::snprintf(seconds, sizeof seconds, "%.17g", partition.seconds);
            if (!run(kRecordInsertPartition,
                     {std::to_string(record.id), std::to_string(position++), partition.name,
                      std::to_string(partition.bytes), text_or_null(partition.digest), partition.verified,
                      std::string(seconds)},
                     error)) {
                return false;
            }
        }
        return true;
    });
    // If the insert gave id 42 and the COMMIT failed, the record returns to 0 and a retry inserts
    // again.
    if (!ok) record.id = id;
    return ok;
}

bool postgres_store::mark_interrupted(const std::string& station, const std::function<bool(const std::string&)>& alive,
                                      int& marked, std::string& error) {
    marked = 0;
    // Counted apart from marked, which stays 0 when the transaction is rolled back.
    int count = 0;
    const bool ok = transaction("BEGIN", error, [&] {
        result_ptr running = run(kRunning.c_str(), {station}, error);
        if (!running) return false;
        for (int row = 0; row < PQntuples(running.get()); ++row) {
            // Called while the rows are locked, so a slow answer holds up other writers of these
            // burns. A NULL in the column arrives as an empty string.
            if (alive(PQgetvalue(running.get(), row, 1))) continue;
            result_ptr changed =
                run(kRecordMarkInterrupted, {std::string(PQgetvalue(running.get(), row, 0)), std::string(kRecordInterruptedMessage)}, error);
            if (!changed) return false;
            count += std::atoi(PQcmdTuples(changed.get()));
        }
        return true;
    });
    if (ok) marked = count;
    return ok;
}

// The records count only when this returns true: a failure in the second query leaves burns
// without their partitions.
bool postgres_store::query(const record_filter& filter, std::vector<burn_record>& records, std::string& error) {
    records.clear();
    // Both queries get the same four values, so the partitions are chosen by the same filter as
    // the burns.
    const std::vector<parameter> parameters = {filter.chip_id, filter.port, filter.since,
                                               std::string(filter.failed ? "1" : "0")};
    // One snapshot for the burns and their partitions.
    return transaction("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", error, [&] {
        result_ptr burns = run(kRecordQueryBurns, parameters, error);
        if (!burns) return false;
        // Maps a burn's id to its index; a pointer would dangle when push_back moves the vector.
        std::unordered_map<int64_t, std::size_t> places;
        for (int row = 0; row < PQntuples(burns.get()); ++row) {
            burn_record record;
            record.id = std::strtoll(PQgetvalue(burns.get(), row, 0), nullptr, 10);
            const auto fields = record_text_fields(record);
            int column = 1;
            // Column 0 is the id, and the texts follow in the order of record_text_fields(). NULL
            // reads as an empty string, the reverse of text_or_null().
            for (std::string* field : fields) *field = PQgetvalue(burns.get(), row, column++);
            places[record.id] = records.size();
            records.push_back(std::move(record));
        }
        result_ptr partitions = run(kRecordQueryPartitions, parameters, error);
        if (!partitions) return false;
        for (int row = 0; row < PQntuples(partitions.get()); ++row) {
            const auto place = places.find(std::strtoll(PQgetvalue(partitions.get(), row, 0), nullptr, 10));
            // A partition whose burn is not among the rows read above has nowhere to go and is
            // skipped.
            if (place == places.end()) continue;
            partition_record partition;
            partition.name = PQgetvalue(partitions.get(), row, 1);
            partition.bytes = std::strtoull(PQgetvalue(partitions.get(), row, 2), nullptr, 10);
            partition.digest = PQgetvalue(partitions.get(), row, 3);
            partition.verified = PQgetvalue(partitions.get(), row, 4);
            partition.seconds = std::strtod(PQgetvalue(partitions.get(), row, 5), nullptr);
            records[place->second].partitions.push_back(std::move(partition));
        }
        return true;
    });
}

}  // namespace

// Returns null with the reason in error when connecting or migrating fails; the store is destroyed
// then, which closes its connection.
std::unique_ptr<record_store> postgres_store_open(const std::string& url, std::string& error) {
    auto store = std::make_unique<postgres_store>(url);
    if (!store->open(error)) return nullptr;
    return store;
}
