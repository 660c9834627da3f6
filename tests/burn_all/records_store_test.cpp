// The records store, one table of cases run over both backends: a fresh
// SQLite file and a fresh database on a real PostgreSQL server. Then what
// only one backend has: a file that is not a database, a read-only file, a
// full disk; an unreachable server or a wrong URL.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "burn_recorder.h"
#include "record_format.h"
#include "record_store.h"
#include "records_test_support.h"

namespace {

namespace fs = std::filesystem;

burn_record Burn(const std::string& port, const std::string& chip, const std::string& started) {
    burn_record record;
    record.station = "station-a";
    record.port = port;
    record.chip_id = chip;
    record.package_file = "/opt/app/pkgburner_config/flowpack.zrv";
    record.package_sha256 = std::string(64, 'a');
    record.started = started;
    record.log_file = "/var/log/burn/" + port + ".log";
    record.owner = "gone";
    return record;
}

// `seconds` after midnight of 2026-05-04, as records write times.
std::string Time(double seconds) {
    const std::time_t t = 1777852800 + static_cast<std::time_t>(seconds);
    std::tm parts{};
    ::gmtime_r(&t, &parts);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &parts);
    return text;
}

void End(burn_record& record, const std::string& result, const std::string& ended) {
    record.result = result;
    record.ended = ended;
    record.flow_name = "burn";
    record.flow_version = "2.1";
    record.partitions = {{"boot", 50000, "crc:1234abcd", "yes", 0.25}, {"system", 65536, "", "not asked", 1.5}};
    if (result != "ok") {
        record.failed_step = "partition system";
        record.failed_message = "update partition exited with status 12, \"quoted\"";
    }
}

class RecordStore : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = info->name();
        for (char& c : name) c = c == '/' ? '_' : c;
        dir_ = fs::temp_directory_path() / ("records-" + name + "-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        if (GetParam() == "sqlite") {
            where_ = (dir_ / "burn-records.sqlite").string();
        } else {
            std::string why;
            where_ = records_test::NewDatabase(name, why);
            if (where_.empty()) GTEST_SKIP() << why;
        }
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::unique_ptr<record_store> Open(record_access access = record_access::write) {
        std::string error;
        auto store = record_store_open(where_, access, error);
        EXPECT_TRUE(store) << error;
        return store;
    }
    std::vector<burn_record> Query(record_store& store, const record_filter& filter = {}) {
        std::vector<burn_record> records;
        std::string error;
        EXPECT_TRUE(store.query(filter, records, error)) << error;
        return records;
    }

    fs::path dir_;
    std::string where_;
};

TEST_P(RecordStore, StartAndEndKeepEveryField) {
    auto store = Open();
    ASSERT_TRUE(store);
    burn_record record = Burn("1-2.3", "0123456789abcdef01234567", "2026-05-04T10:11:12.345Z");
    std::string error;
    ASSERT_TRUE(store->burn_started(record, error)) << error;
    EXPECT_NE(record.id, 0);
    auto running = Query(*store);
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].result, "running");
    EXPECT_EQ(running[0].ended, "");
    EXPECT_TRUE(running[0].partitions.empty());

    End(record, "failed", "2026-05-04T10:11:42.845Z");
    ASSERT_TRUE(store->burn_ended(record, error)) << error;
    // Stored again (a second try after a failure) changes nothing.
    ASSERT_TRUE(store->burn_ended(record, error)) << error;
    // Read by a second connection, as `burn-all records` does.
    auto reader = Open(record_access::read);
    ASSERT_TRUE(reader);
    auto records = Query(*reader);
    ASSERT_EQ(records.size(), 1u);
    const burn_record& r = records[0];
    EXPECT_EQ(r.id, record.id);
    for (auto [got, want] : {std::pair{r.station, record.station}, {r.port, record.port}, {r.chip_id, record.chip_id},
                             {r.package_file, record.package_file}, {r.package_sha256, record.package_sha256},
                             {r.flow_name, "burn"}, {r.flow_version, "2.1"}, {r.started, record.started},
                             {r.ended, record.ended}, {r.result, "failed"}, {r.failed_step, "partition system"},
                             {r.failed_message, record.failed_message}, {r.log_file, record.log_file}}) {
        EXPECT_EQ(got, want);
    }
    ASSERT_EQ(r.partitions.size(), 2u);
    EXPECT_EQ(r.partitions[0].name, "boot");
    EXPECT_EQ(r.partitions[0].bytes, 50000u);
    EXPECT_EQ(r.partitions[0].digest, "crc:1234abcd");
    EXPECT_EQ(r.partitions[0].verified, "yes");
    EXPECT_DOUBLE_EQ(r.partitions[0].seconds, 0.25);
    EXPECT_EQ(r.partitions[1].name, "system");
    EXPECT_EQ(r.partitions[1].verified, "not asked");
    EXPECT_EQ(r.partitions[1].digest, "");

    const auto json = nlohmann::json::parse(records_text(records, record_format::json));
    ASSERT_EQ(json.size(), 1u);
    for (const char* key : {"station", "port", "chip_id", "package_sha256", "result", "started", "ended",
                            "failed_step", "partitions"}) {
        EXPECT_TRUE(json[0].contains(key)) << key;
    }
    EXPECT_DOUBLE_EQ(json[0]["seconds"].get<double>(), 30.5);
    EXPECT_EQ(json[0]["partitions"][1]["digest"], nullptr);
}

// A store that failed at the start gets the whole record at the end.
TEST_P(RecordStore, EndWithoutAStoredStartStoresTheWholeBurn) {
    auto store = Open();
    ASSERT_TRUE(store);
    burn_record record = Burn("1-1", "00aa", "2026-05-04T10:00:00.000Z");
    End(record, "ok", "2026-05-04T10:00:10.000Z");
    std::string error;
    ASSERT_TRUE(store->burn_ended(record, error)) << error;
    auto records = Query(*store);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].result, "ok");
    EXPECT_EQ(records[0].partitions.size(), 2u);
}

TEST_P(RecordStore, FiltersAndSummary) {
    auto store = Open();
    ASSERT_TRUE(store);
    struct burn {
        const char* port;
        const char* chip;
        double started_hour;  // of 2026-05-04
        const char* result;
        double seconds;
    };
    const burn burns[] = {
        {"1-1", "0a", 8, "ok", 10},       {"1-1", "0b", 9, "ok", 30},  {"1-1", "0c", 10, "ok", 20},
        {"1-2", "0d", 10.5, "failed", 5}, {"1-2", "0e", 24, "ok", 12}, {"1-2", "0f", 25, "ok", 14},
        {"1-2", "0a", 26, "running", 0},
    };
    std::string error;
    for (const burn& b : burns) {
        burn_record record = Burn(b.port, b.chip, Time(b.started_hour * 3600));
        ASSERT_TRUE(store->burn_started(record, error)) << error;
        if (std::string(b.result) == "running") continue;
        End(record, b.result, Time(b.started_hour * 3600 + b.seconds));
        ASSERT_TRUE(store->burn_ended(record, error)) << error;
    }
    int marked = 0;
    ASSERT_TRUE(store->mark_interrupted("station-a", [](const std::string&) { return false; }, marked, error)) << error;
    EXPECT_EQ(marked, 1);

    struct query_case {
        record_filter filter;
        std::vector<std::string> chips;
    };
    const query_case cases[] = {
        {{}, {"0a", "0b", "0c", "0d", "0e", "0f", "0a"}},
        {{"0a", "", "", false}, {"0a", "0a"}},
        {{"", "1-2", "", false}, {"0d", "0e", "0f", "0a"}},
        {{"", "", "2026-05-04T10:00:00.000Z", false}, {"0c", "0d", "0e", "0f", "0a"}},
        {{"", "", "", true}, {"0d", "0a"}},
        {{"", "1-1", "", true}, {}},
        {{"0a", "1-2", "2026-05-05T00:00:00.000Z", true}, {"0a"}},
    };
    for (const query_case& c : cases) {
        std::vector<std::string> chips;
        for (const burn_record& r : Query(*store, c.filter)) chips.push_back(r.chip_id);
        EXPECT_EQ(chips, c.chips) << "chip '" << c.filter.chip_id << "' port '" << c.filter.port << "' since '"
                                  << c.filter.since << "' failed " << c.filter.failed;
    }

    std::vector<port_summary> summaries;
    ASSERT_TRUE(store->summarize({}, summaries, error)) << error;
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_EQ(summaries[0].port, "1-1");
    EXPECT_EQ(summaries[0].boards, 3);
    EXPECT_EQ(summaries[0].failures, 0);
    EXPECT_DOUBLE_EQ(summaries[0].median_seconds, 20);
    EXPECT_EQ(summaries[1].port, "1-2");
    EXPECT_EQ(summaries[1].boards, 4);  // the interrupted one counts, as a failure
    EXPECT_EQ(summaries[1].failures, 2);
    EXPECT_DOUBLE_EQ(summaries[1].failure_rate, 0.5);
    EXPECT_DOUBLE_EQ(summaries[1].median_seconds, 13);
}

// Only burns of this station whose burn-all is gone are marked.
TEST_P(RecordStore, MarkInterruptedLeavesLiveAndOtherStationsAlone) {
    auto store = Open();
    ASSERT_TRUE(store);
    std::string error;
    const std::pair<const char*, std::string> burns[] = {
        {"station-a", "gone"},
        {"station-a", burn_recorder::owner_of_this_process()},
        {"station-b", "gone"},
    };
    for (const auto& [station, owner] : burns) {
        burn_record record = Burn("1-1", "0a", "2026-05-04T08:00:00.000Z");
        record.station = station;
        record.owner = owner;
        ASSERT_TRUE(store->burn_started(record, error)) << error;
    }
    int marked = 0;
    ASSERT_TRUE(store->mark_interrupted("station-a", burn_recorder::owner_alive, marked, error)) << error;
    EXPECT_EQ(marked, 1);
    std::vector<std::string> results;
    for (const burn_record& r : Query(*store)) results.push_back(r.station + " " + r.result);
    EXPECT_EQ(results, (std::vector<std::string>{"station-a interrupted", "station-a running", "station-b running"}));
}

// Opened again (and by a second station at once) the schema stays as it is.
TEST_P(RecordStore, TwoWritersAtOnceLoseNothing) {
    constexpr int kBurnsEach = 100;
    std::vector<std::thread> writers;
    std::vector<std::string> errors(2);
    for (int writer = 0; writer < 2; ++writer) {
        writers.emplace_back([&, writer] {
            auto store = record_store_open(where_, record_access::write, errors[writer]);
            if (!store) return;
            for (int i = 0; i < kBurnsEach; ++i) {
                burn_record record = Burn("1-" + std::to_string(writer + 1), "0a", "2026-05-04T08:00:00.000Z");
                record.station = "station-" + std::to_string(writer);
                if (!store->burn_started(record, errors[writer])) return;
                End(record, "ok", "2026-05-04T08:00:01.000Z");
                if (!store->burn_ended(record, errors[writer])) return;
            }
        });
    }
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(errors[0], "");
    EXPECT_EQ(errors[1], "");
    auto store = Open(record_access::read);
    ASSERT_TRUE(store);
    const auto records = Query(*store);
    ASSERT_EQ(records.size(), 2u * kBurnsEach);
    for (const burn_record& r : records) {
        EXPECT_EQ(r.result, "ok");
        EXPECT_EQ(r.partitions.size(), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, RecordStore, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

// Stores that cannot be used say why at the open.
class BadStore : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("records-bad-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
        fs::remove_all(dir_);
    }
    std::string OpenError(const std::string& where, record_access access = record_access::write) {
        std::string error;
        auto store = record_store_open(where, access, error);
        EXPECT_FALSE(store) << where;
        EXPECT_FALSE(error.empty());
        return error;
    }
    // A small tmpfs on the folder (root only).
    bool Mount(const char* size) {
        mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, size) == 0;
        return mounted_;
    }

    fs::path dir_;
    bool mounted_ = false;
};

TEST_F(BadStore, FilesThatAreNoRecords) {
    std::ofstream(dir_ / "text.sqlite") << std::string(8192, 'x');
    EXPECT_NE(OpenError((dir_ / "text.sqlite").string()).find("not a database"), std::string::npos);
    EXPECT_NE(OpenError((dir_ / "text.sqlite").string(), record_access::read).find("not a database"), std::string::npos);
    EXPECT_NE(OpenError((dir_ / "missing-folder" / "records.sqlite").string()).find("unable to open"), std::string::npos);
    // A query never makes a file.
    OpenError((dir_ / "missing.sqlite").string(), record_access::read);
    EXPECT_FALSE(fs::exists(dir_ / "missing.sqlite"));
    EXPECT_NE(OpenError("mysql://localhost/records").find("unknown kind"), std::string::npos);
    // A newer burn-all's records are not touched.
    std::string error;
    ASSERT_TRUE(record_store_open((dir_ / "new.sqlite").string(), record_access::write, error)) << error;
    ASSERT_EQ(std::system(("sqlite3 " + (dir_ / "new.sqlite").string() + " 'PRAGMA user_version = 99'").c_str()), 0);
    EXPECT_NE(OpenError((dir_ / "new.sqlite").string()).find("newer burn-all (schema version 99"), std::string::npos);
}

TEST_F(BadStore, ReadOnlyFile) {
    const fs::path file = dir_ / "records.sqlite";
    std::string error;
    ASSERT_TRUE(record_store_open(file.string(), record_access::write, error)) << error;
    if (::geteuid() == 0) {
        // Root writes any file whatever its mode: a read-only mount instead.
        ASSERT_TRUE(Mount("size=1m")) << "cannot mount a tmpfs: " << std::strerror(errno);
        ASSERT_TRUE(record_store_open(file.string(), record_access::write, error)) << error;
        ASSERT_EQ(::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m"), 0) << std::strerror(errno);
    } else {
        fs::permissions(file, fs::perms::owner_read);
    }
    EXPECT_NE(OpenError(file.string()).find("read-only"), std::string::npos) << OpenError(file.string());
}

// A disk with no room: the open fails when the schema cannot be written, a
// write fails (and says so) when the room ran out later.
TEST_F(BadStore, FullDisk) {
    if (::geteuid() != 0) GTEST_SKIP() << "a full disk needs a small tmpfs, and mounting one needs root";
    ASSERT_TRUE(Mount("size=256k")) << "cannot mount a tmpfs: " << std::strerror(errno);
    const auto fill = [&](const fs::path& name) {
        std::ofstream filler(name, std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), block.size()) && filler.flush()) {
        }
    };
    const fs::path file = dir_ / "records.sqlite";
    std::string error;
    auto store = record_store_open(file.string(), record_access::write, error);
    ASSERT_TRUE(store) << error;
    fill(dir_ / "filler");
    burn_record record = Burn("1-1", "0a", "2026-05-04T08:00:00.000Z");
    bool stored = true;
    for (int i = 0; i < 20 && stored; ++i) stored = store->burn_started(record, error);
    EXPECT_FALSE(stored);
    EXPECT_NE(error.find("full"), std::string::npos) << error;
    store.reset();

    fs::remove(file);
    fs::remove(dir_ / "records.sqlite-wal");
    fs::remove(dir_ / "records.sqlite-shm");
    fill(dir_ / "filler2");
    OpenError(file.string());
}

TEST(BadServer, UnreachableOrWrong) {
    // No server on this socket folder.
    std::string error;
    EXPECT_FALSE(record_store_open("postgresql:///records?host=/nonexistent-socket-folder", record_access::write, error));
    EXPECT_NE(error.find("nonexistent-socket-folder"), std::string::npos) << error;
    // libpq quotes a URL it cannot read: never with its password.
    EXPECT_FALSE(record_store_open("postgresql://station:s3cret@[bad", record_access::write, error));
    EXPECT_NE(error.find("postgresql://station:***@[bad"), std::string::npos) << error;
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    std::string why;
    const std::string url = records_test::NewDatabase("wrong", why);
    if (url.empty()) GTEST_SKIP() << why;
    const std::string server = records_test::ServerUrl();
    const std::string query = server.substr(server.find('?'));
    EXPECT_FALSE(record_store_open("postgresql:///no_such_database" + query, record_access::write, error));
    EXPECT_NE(error.find("no_such_database"), std::string::npos) << error;
    EXPECT_FALSE(record_store_open("postgresql:///postgres" + query.substr(0, query.find("&user")) + "&user=nobody_here",
                                   record_access::write, error));
    EXPECT_NE(error.find("nobody_here"), std::string::npos) << error;
}

TEST(RecordText, ShownUrlHidesThePassword) {
    EXPECT_EQ(record_store_shown("postgresql://station:s3cret@db.example/records"),
              "postgresql://station:***@db.example/records");
    EXPECT_EQ(record_store_shown("postgresql://station@db.example/records"), "postgresql://station@db.example/records");
    EXPECT_EQ(record_store_shown("/var/lib/burn:x@y/records.sqlite"), "/var/lib/burn:x@y/records.sqlite");
    EXPECT_EQ(record_store_shown("postgresql:///records?host=/run&password=s3cret&user=station"),
              "postgresql:///records?host=/run&password=***&user=station");
    EXPECT_EQ(record_store_shown("postgresql://a:b@h/records?password=c"), "postgresql://a:***@h/records?password=***");
}

TEST(RecordText, TimesAndChipIds) {
    const std::pair<const char*, const char*> times[] = {
        {"2026-05-04", "2026-05-04T00:00:00.000Z"},          {"2026-05-04T10:11", "2026-05-04T10:11:00.000Z"},
        {"2026-05-04 10:11:12", "2026-05-04T10:11:12.000Z"}, {"2026-05-04T10:11:12.5Z", "2026-05-04T10:11:12.500Z"},
        {"2026-13-04", ""},                                  {"yesterday", ""},
        {"2026-05-04T10:11:12+02:00", ""},                   {"2026-05-04T1", ""},
    };
    for (const auto& [text, want] : times) EXPECT_EQ(record_time_normalize(text), want) << text;
    EXPECT_DOUBLE_EQ(record_seconds("2026-05-04T23:59:59.900Z", "2026-05-05T00:00:01.000Z"), 1.1);
    EXPECT_LT(record_seconds("2026-05-04T23:59:59.900Z", ""), 0);
    EXPECT_EQ(record_chip_id_normalize("0x00AbCd"), "00abcd");
    EXPECT_EQ(record_chip_id_normalize("00abcg"), "");
    EXPECT_EQ(record_chip_id_normalize("0x"), "");
}

}  // namespace
