// The two records stores for a test: a fresh SQLite file in the test's
// folder, or a fresh database on the PostgreSQL server that the test
// fixture started (pg_fixture.sh).
#pragma once

#include <libpq-fe.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "test_files.h"
#include "build_tree.h"

namespace records_test {

// The server's own URL, or "skip: WHY".
inline std::string ServerUrl() {
    std::string url = test_files::ReadAll(std::filesystem::path(PG_STATE_DIR) / "pg.url");
    while (!url.empty() && url.back() == '\n') url.pop_back();
    if (url.empty()) url = "skip: the PostgreSQL fixture did not run (ctest starts it: records.pg_start)";
    return url;
}

// A URL of a new, empty database named after `name`; empty with `why` set
// when there is no server.
inline std::string NewDatabase(const std::string& name, std::string& why) {
    const std::string server = ServerUrl();
    if (server.rfind("skip:", 0) == 0) {
        why = server;
        return {};
    }
    std::string database;
    for (char c : name + "_" + std::to_string(::getpid())) database += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
    database = database.substr(0, 60);
    PGconn* connection = PQconnectdb(server.c_str());
    bool made = PQstatus(connection) == CONNECTION_OK;
    why = PQerrorMessage(connection);
    if (made) {
        // Identifiers cannot be parameters; the name is made of [a-z0-9_] above.
        for (const std::string& sql : {"DROP DATABASE IF EXISTS " + database, "CREATE DATABASE " + database}) {
            PGresult* result = PQexec(connection, sql.c_str());
            if (PQresultStatus(result) != PGRES_COMMAND_OK) {
                why = PQresultErrorMessage(result);
                made = false;
            }
            PQclear(result);
        }
    }
    PQfinish(connection);
    if (!made) return {};
    const std::string marker = "postgresql:///postgres?";
    return "postgresql:///" + database + "?" + server.substr(marker.size());
}

}  // namespace records_test
