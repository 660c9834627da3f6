// The statements both records stores run, written once in SQL that SQLite
// and PostgreSQL both read: parameters as $N, casts with CAST. Every value
// is a parameter. The schema itself is each backend's own (its migrations).
#pragma once

// The filter of a query: $1 chip id, $2 port, $3 since ('' for any), $4 '1'
// for failed and interrupted burns only, else '0'.
#define RECORD_SQL_FILTER                                                                                        \
    " WHERE (CAST($1 AS text) = '' OR b.chip_id = $1) AND (CAST($2 AS text) = '' OR b.port = $2)"                \
    " AND (CAST($3 AS text) = '' OR b.started >= $3) AND (CAST($4 AS text) = '0' OR b.result IN ('failed', 'interrupted'))"

// $1..$14 are the burn's fields in this order; reads give the id first.
constexpr char kRecordInsertBurn[] =
    "INSERT INTO burns (station, port, chip_id, package_file, package_sha256, flow_name, flow_version, started,"
    " ended, result, failed_step, failed_message, log_file, owner)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14)";
constexpr char kRecordUpdateBurn[] =
    "UPDATE burns SET station = $1, port = $2, chip_id = $3, package_file = $4, package_sha256 = $5,"
    " flow_name = $6, flow_version = $7, started = $8, ended = $9, result = $10, failed_step = $11,"
    " failed_message = $12, log_file = $13, owner = $14 WHERE id = CAST($15 AS bigint)";
constexpr char kRecordQueryBurns[] =
    "SELECT b.id, b.station, b.port, b.chip_id, b.package_file, b.package_sha256, b.flow_name, b.flow_version,"
    " b.started, b.ended, b.result, b.failed_step, b.failed_message, b.log_file, b.owner FROM burns b" RECORD_SQL_FILTER
    " ORDER BY b.started, b.id";

// Partitions: $1 the burn's id, $2 the place, $3..$7 name, bytes, digest, verified, seconds.
constexpr char kRecordDeletePartitions[] = "DELETE FROM partitions WHERE burn_id = CAST($1 AS bigint)";
constexpr char kRecordInsertPartition[] =
    "INSERT INTO partitions (burn_id, position, name, bytes, digest, verified, seconds)"
    " VALUES (CAST($1 AS bigint), CAST($2 AS integer), $3, CAST($4 AS bigint), $5, $6, CAST($7 AS double precision))";
constexpr char kRecordQueryPartitions[] =
    "SELECT p.burn_id, p.name, p.bytes, p.digest, p.verified, p.seconds FROM partitions p"
    " JOIN burns b ON b.id = p.burn_id" RECORD_SQL_FILTER " ORDER BY p.burn_id, p.position";

// The running burns of station $1; then one marked interrupted ($1 its id,
// $2 the message).
constexpr char kRecordRunning[] = "SELECT id, owner FROM burns WHERE station = $1 AND result = 'running'";
constexpr char kRecordMarkInterrupted[] =
    "UPDATE burns SET result = 'interrupted', failed_message = $2 WHERE id = CAST($1 AS bigint) AND result = 'running'";
constexpr char kRecordInterruptedMessage[] = "burn-all ended before the burn did (found at a later start)";
