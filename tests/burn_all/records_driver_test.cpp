// burn-all's records as a whole process: a made-up sysfs tree, the stand-in
// pkgburner (fake_pkgburner.sh), and both stores. Every burn is recorded at
// its start and end; `kill -9` of burn-all loses no finished burn and the
// next start marks the one it left; two stations write one database at
// once; a store that cannot be used stops burn-all before any burn, and one
// that fails mid-run is said loudly and ends the run non-zero.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "driver_process.h"
#include "records_test_support.h"
#include "test_files.h"
#include "build_tree.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_files::ReadAll;

using burn_all_test::kHangGuard;

// Bounds the polling loops below: each notes its start and gives up after kHangGuard, so the check
// after the loop fails with a message instead of the test hanging.
bool Within(std::chrono::steady_clock::time_point start) { return std::chrono::steady_clock::now() - start < kHangGuard; }

using Process = burn_all_test::DriverProcess;

// The parameter picks the store, and where_ says where it is: a file for SQLite, a connection
// string for PostgreSQL. The stations of one test share that store and the fake's folder, but have
// a sysfs tree and a lock folder of their own. Each burn-all is a real child process, watched
// through its output files, the fake's mark files and the records it stores.
class BurnRecords : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The name of a parameterised test has a slash before its parameter, which would make a
        // nested folder of it.
        for (char& c : name) c = c == '/' ? '_' : c;
        // The process id keeps test programs that run at the same time apart; the remove_all
        // clears what an earlier process with the same id may have left.
        dir_ = fs::temp_directory_path() / ("records-driver-" + name + "-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        for (const char* sub : {"app/pkgburner_config", "fake", "logs"}) fs::create_directories(dir_ / sub);
        fs::copy_file(FAKE_PKGBURNER, dir_ / "app/pkgburner");
        // Written without a newline: EveryBurnIsRecorded compares the SHA-256 of exactly these
        // bytes.
        std::ofstream(dir_ / "app/pkgburner_config/flowpack.zrv") << "a package";
        where_ = (dir_ / "logs/burn-records.sqlite").string();
        if (GetParam() == "postgresql") {
            std::string why;
            where_ = records_test::NewDatabase(name, why);
            // With no database to be had, the PostgreSQL tests are skipped with the reason and do
            // not fail.
            if (where_.empty()) GTEST_SKIP() << why;
        }
    }
    void TearDown() override {
        // The mount has to go first, since a mount point cannot be removed. MNT_DETACH takes it
        // out of the tree even if a process still has a file open there.
        if (mounted_) ::umount2((dir_ / "logs").c_str(), MNT_DETACH);
        fs::remove_all(dir_);
    }

    // A sysfs tree and a lock folder of their own for `station`.
    fs::path Station(const std::string& station) {
        // Asking again for the same station gives the same tree with its devices kept, so a second
        // burn-all can follow the first in one test.
        const fs::path root = dir_ / ("station-" + station);
        fs::create_directories(root / "sysfs/bus/usb/devices");
        fs::create_directories(root / "locks");
        fs::permissions(root / "locks", fs::perms::owner_all);
        return root;
    }
    // Puts a board on the port as sysfs shows a USB device: a folder named after the port with its
    // two id files.
    void Device(const fs::path& station, const std::string& port) {
        const fs::path device = station / "sysfs/bus/usb/devices" / port;
        fs::create_directories(device);
        std::ofstream(device / "idVendor") << "5a3c\n";
        std::ofstream(device / "idProduct") << "c003\n";
    }
    // The file is named by the port alone, so it holds for every station of the test and stays in
    // force for later runs. Write it before the burn starts.
    void Behaviour(const std::string& port, const std::string& what) {
        std::ofstream(dir_ / "fake" / ("behaviour-" + port)) << what;
    }

    // Starts burn-all and returns at once, with the process still running; the caller has to wait
    // for it. Its output goes to files named after `name`, which are emptied on each start, so two
    // runs of one test whose output matters need different names.
    Process Start(std::vector<std::string> args, const std::string& name, const fs::path& station = {},
                  const std::vector<std::string>& env = {}) {
        const fs::path root = station.empty() ? Station("a") : station;
        // This list is the child's whole environment. Nothing is inherited from the test program,
        // so a variable set on the developer's machine cannot change a result.
        std::vector<std::string> environment = {"UPDATE_SYSFS_ROOT=" + (root / "sysfs").string(),
                                                "BURN_ALL_LOCK_DIR=" + (root / "locks").string(),
                                                "FAKE_DIR=" + (dir_ / "fake").string(), "PATH=/usr/bin:/bin"};
        environment.insert(environment.end(), env.begin(), env.end());
        Process p;
        p.out = dir_ / (name + ".out");
        p.err = dir_ / (name + ".err");
        args.insert(args.begin(), BURN_ALL_BINARY);
        // The pointers lead into the strings of `args`, so the program's name had to be inserted
        // before this point; a later insertion could move the strings and leave the pointers
        // dangling.
        std::vector<char*> argv;
        for (std::string& word : args) argv.push_back(word.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& line : environment) envp.push_back(line.data());
        envp.push_back(nullptr);
        // These strings are made before the fork so that the child need not allocate memory: after
        // a fork, a lock held by another thread of the parent would stay locked in it.
        const std::string out = p.out.string(), err = p.err.string();
        p.pid = ::fork();
        // The child replaces its standard streams and then itself. If the exec fails it leaves
        // through _exit with 127, without running the test program's own exit handlers.
        if (p.pid == 0) {
            ::dup2(::open("/dev/null", O_RDONLY), 0);
            ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
            ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        return p;
    }
    // A burn of `ports` as station `station`.
    Process Burn(const std::vector<std::string>& ports, const std::string& name, const std::string& station = "a",
                 const std::vector<std::string>& env = {}) {
        std::vector<std::string> args = {"--pkgburner", (dir_ / "app/pkgburner").string(), "--logs",
                                         (dir_ / "logs").string(), "--records", where_, "--station-name", station,
                                         "--wait", "10"};
        // The devices are in place before burn-all starts, and their ports are also named on the
        // command line, so the run ends when those boards are done.
        const fs::path root = Station(station);
        for (const std::string& port : ports) {
            Device(root, port);
            args.insert(args.end(), {"--port", port});
        }
        return Start(args, name, root, env);
    }
    // Runs the records command to its end. It opens the store on its own, so it also works while
    // another burn-all is writing there. With the default name each query overwrites the output of
    // the one before.
    Process Query(std::vector<std::string> args, const std::string& name = "query") {
        args.insert(args.begin(), {"records", "--records", where_});
        Process p = Start(args, name);
        EXPECT_TRUE(p.Wait());
        return p;
    }
    json AllRecords() {
        Process p = Query({"--format", "json"});
        EXPECT_EQ(p.status, 0) << p.Err();
        // Output that is not JSON gives a discarded value instead of an exception, so the test
        // goes on to its own checks.
        return json::parse(p.Out(), nullptr, false);
    }
    // port -> result of the records that match.
    std::map<std::string, std::string> Results() {
        std::map<std::string, std::string> results;
        // The key is the station and the port, as in "a 1-2". A second record with the same key
        // would replace the first in the map, so the tests burn a port once per station.
        for (const json& r : AllRecords()) results[r["station"].get<std::string>() + " " + r["port"].get<std::string>()] = r["result"];
        return results;
    }
    // Waits for the mark the fake leaves when its burn on the port has begun, and gives back the
    // process id in it.
    pid_t WaitStarted(const std::string& port) {
        const fs::path mark = dir_ / "fake/started" / port;
        for (const auto start = std::chrono::steady_clock::now(); ReadAll(mark).empty() && Within(start);)
            std::this_thread::sleep_for(10ms);
        // The leading "0" turns an empty mark into 0 instead of an exception, and changes no real
        // id: "04711" is still read as 4711. Callers check for more than 0 before they use it.
        return static_cast<pid_t>(std::stol("0" + ReadAll(mark)));
    }

    fs::path dir_;
    std::string where_;
    // Set once a test has mounted a file system over the logs folder, so that TearDown knows to
    // unmount it.
    bool mounted_ = false;
};

TEST_P(BurnRecords, EveryBurnIsRecorded) {
    Behaviour("1-2", "fail");
    Process p = Burn({"1-1", "1-2"}, "burn", "line-3");
    ASSERT_TRUE(p.Wait());
    // One failed board is enough for status 1, although the other ended well.
    EXPECT_EQ(p.status, 1) << p.Err();
    const json records = AllRecords();
    ASSERT_EQ(records.size(), 2u) << records.dump();
    // Looked up by port, because two burns at once may be stored in either order.
    std::map<std::string, json> by_port;
    for (const json& r : records) by_port[r["port"]] = r;
    const json& ok = by_port["1-1"];
    const json& failed = by_port["1-2"];
    EXPECT_EQ(ok["station"], "line-3");
    EXPECT_EQ(ok["result"], "ok");
    // A step that does not apply is null in the JSON, not an empty string.
    EXPECT_EQ(ok["failed_step"], nullptr);
    // sha256sum of "a package"
    EXPECT_EQ(ok["package_sha256"], "c0cd5ccfdb563a59366e33e73001b78fdb8cca5a6c48e2f90fffcde44b81f1f6") << ok.dump();
    EXPECT_EQ(ok["log_file"], (dir_ / "logs/1-1.log").string());
    EXPECT_NE(ok["ended"], nullptr);
    // What the flow reported on its own pipe.
    EXPECT_EQ(ok["chip_id"], "c0ffee11");
    EXPECT_EQ(ok["flow_name"], "fake burn");
    EXPECT_EQ(ok["flow_version"], "1.0");
    ASSERT_EQ(ok["partitions"].size(), 1u) << ok.dump();
    EXPECT_EQ(ok["partitions"][0], json::parse(R"({"name": "boot", "bytes": 50000, "digest": "crc:0x1234abcd",
                                                   "verified": "yes", "seconds": 0.001})"));
    EXPECT_EQ(failed["chip_id"], "c0ffee12");
    EXPECT_EQ(failed["partitions"][0]["verified"], "no");
    EXPECT_EQ(failed["result"], "failed");
    EXPECT_EQ(failed["failed_step"], "partition boot");
    EXPECT_NE(failed["failed_message"].get<std::string>().find("status 12"), std::string::npos);

    Process summary = Query({"--summary", "--format", "csv"}, "summary");
    EXPECT_EQ(summary.status, 0) << summary.Err();
    // The one burn on 1-2 failed, hence 1, 1 and a share of 1.0000; the last column is empty.
    EXPECT_NE(summary.Out().find("line-3,1-2,1,1,1.0000,\n"), std::string::npos) << summary.Out();
    // The two filters narrow together: of the two records, just the failed one on 1-2 is left.
    Process failed_only = Query({"--failed", "--port", "1-2", "--format", "table"}, "table");
    EXPECT_EQ(failed_only.status, 0) << failed_only.Err();
    EXPECT_NE(failed_only.Out().find("1 record(s)"), std::string::npos) << failed_only.Out();
    EXPECT_NE(failed_only.Out().find("partition boot"), std::string::npos) << failed_only.Out();
}

// kill -9 of burn-all mid-burn: the finished burn stays, the next start
// marks the one it left "interrupted", and its own burns are recorded.
TEST_P(BurnRecords, KillNineThenRestart) {
    Behaviour("1-1", "hang");
    // The burn on 1-1 hangs while the one on 1-2 can end, so the kill finds one open record and
    // one finished one.
    Process killed = Burn({"1-1", "1-2"}, "killed");
    const pid_t hung = WaitStarted("1-1");
    ASSERT_GT(hung, 0);
    // Until the finished burn is recorded (read while burn-all writes).
    std::map<std::string, std::string> results;
    // The first look at the map finds nothing and adds an empty result, which is not "ok", so the
    // loop starts; each turn then replaces the map with a fresh query.
    for (const auto start = std::chrono::steady_clock::now(); results["a 1-2"] != "ok" && Within(start);) {
        std::this_thread::sleep_for(10ms);
        results = Results();
    }
    ASSERT_EQ(results["a 1-2"], "ok");
    // The record is stored when the burn starts, not when it ends. This is what lets the next
    // start find the burn that was left.
    EXPECT_EQ(results["a 1-1"], "running");
    ::kill(killed.pid, SIGKILL);
    ASSERT_TRUE(killed.Wait());
    // The burn it left ends too: nothing outlives burn-all.
    EXPECT_TRUE(burn_all_test::EndsSoon(hung));

    // The same station name is used on purpose, as the message checked below speaks of the burns
    // of station a. Port 1-3 is new, so the records of the first run can still be told apart.
    Process next = Burn({"1-3"}, "next");
    ASSERT_TRUE(next.Wait());
    EXPECT_EQ(next.status, 0) << next.Err();
    EXPECT_NE(next.Err().find("1 burn(s) of station a left running by an earlier burn-all marked interrupted"),
              std::string::npos)
        << next.Err();
    EXPECT_EQ(Results(), (std::map<std::string, std::string>{{"a 1-1", "interrupted"}, {"a 1-2", "ok"}, {"a 1-3", "ok"}}));
}

// kill -9 of a station mid-burn: the burn it left, and what that burn
// started, end by themselves; the finished burn stays recorded, and the
// next shift marks the one it left "interrupted".
TEST_P(BurnRecords, KillNineOfAStationThenRestart) {
    Behaviour("1-1", "hang");
    const fs::path root = Station("a");
    Device(root, "1-1");
    Device(root, "1-2");
    // No port is named here: the shift takes the boards it finds in the station's sysfs tree. The
    // next shift reuses these arguments and adds its limits.
    const std::vector<std::string> common = {"--station", "--pkgburner", (dir_ / "app/pkgburner").string(), "--logs",
                                             (dir_ / "logs").string(), "--records", where_, "--station-name", "a"};
    Process killed = Start(common, "killed", root);
    const pid_t hung = WaitStarted("1-1");
    ASSERT_GT(hung, 0);
    // Waits for the newline and not just for some text, since a number read while it is being
    // written could be cut short: "47" from "4711". The child is what the hung burn started, and
    // it must end as well.
    const pid_t child = static_cast<pid_t>(std::stol("0" + [&] {
        std::string text;
        for (const auto start = std::chrono::steady_clock::now();
             (text = ReadAll(dir_ / "fake/child-1-1")).find('\n') == std::string::npos && Within(start);)
            std::this_thread::sleep_for(10ms);
        return text;
    }()));
    std::map<std::string, std::string> results;
    for (const auto start = std::chrono::steady_clock::now(); results["a 1-2"] != "ok" && Within(start);) {
        std::this_thread::sleep_for(10ms);
        results = Results();
    }
    ASSERT_EQ(results["a 1-2"], "ok");
    ::kill(killed.pid, SIGKILL);
    ASSERT_TRUE(killed.Wait());
    EXPECT_TRUE(burn_all_test::EndsSoon(hung));
    // The kill reached burn-all alone. The burn and its child have to notice that for themselves,
    // and both are checked because one could outlive the other.
    EXPECT_TRUE(burn_all_test::EndsSoon(child));

    Device(root, "1-3");
    std::vector<std::string> next_args = common;
    // The boards on 1-1 and 1-2 are still in the tree, and 1-1 would hang again. Naming 1-3 keeps
    // the shift off them, and one board is its whole count, so it ends by itself.
    next_args.insert(next_args.end(), {"--port", "1-3", "--boards", "1"});
    Process next = Start(next_args, "next", root);
    ASSERT_TRUE(next.Wait());
    EXPECT_EQ(next.status, 0) << next.Out() << next.Err();
    EXPECT_NE(next.Err().find("1 burn(s) of station a left running by an earlier burn-all marked interrupted"),
              std::string::npos)
        << next.Err();
    EXPECT_EQ(Results(), (std::map<std::string, std::string>{{"a 1-1", "interrupted"}, {"a 1-2", "ok"}, {"a 1-3", "ok"}}));
}

TEST_P(BurnRecords, TwoStationsAtOnceLoseNothing) {
    const std::vector<std::string> ports = {"1-1", "1-2", "1-3"};
    // Six burns that wait for each other: they overlap across both stations.
    Process first = Burn(ports, "first", "a", {"FAKE_BARRIER=6"});
    // The barrier of 6 is more than the three burns of one station, so neither run can finish
    // unless the other's burns are under way too. That makes both write to the store in the same
    // stretch of time.
    Process second = Burn({"2-1", "2-2", "2-3"}, "second", "b", {"FAKE_BARRIER=6"});
    ASSERT_TRUE(first.Wait());
    ASSERT_TRUE(second.Wait());
    EXPECT_EQ(first.status, 0) << first.Err();
    EXPECT_EQ(second.status, 0) << second.Err();
    // The whole map is compared, so a lost record, a wrong result and a record under the wrong
    // station would each show.
    std::map<std::string, std::string> want;
    for (const std::string& port : ports) want["a " + port] = "ok";
    for (const char* port : {"2-1", "2-2", "2-3"}) want[std::string("b ") + port] = "ok";
    EXPECT_EQ(Results(), want);

    // And two shifts of --station at once, on ports of their own.
    fs::remove_all(dir_ / "fake/started");
    std::vector<Process> shifts;
    for (const std::string station : {"c", "d"}) {
        const fs::path root = Station(station);
        std::vector<std::string> args = {"--station", "--boards", "3", "--pkgburner", (dir_ / "app/pkgburner").string(),
                                         "--logs", (dir_ / ("logs-" + station)).string(), "--records", where_,
                                         "--station-name", station};
        for (const char* port : {"3-1", "3-2", "3-3"}) {
            // The fake's marks are named by port in a folder both stations share, so station d
            // gets "3-1.1" where c has "3-1"; with the same names two burns would share one mark.
            Device(root, port + std::string(station == "c" ? "" : ".1"));
            want[station + " " + port + (station == "c" ? "" : ".1")] = "ok";
        }
        shifts.push_back(Start(args, "shift-" + station, root, {"FAKE_BARRIER=6"}));
    }
    for (Process& shift : shifts) {
        // A shift has no end of its own, so it is the count of three boards that lets this wait
        // return.
        ASSERT_TRUE(shift.Wait());
        EXPECT_EQ(shift.status, 0) << shift.Out() << shift.Err();
    }
    // Six burns from the first half and six from the shifts: the earlier records must still be
    // there beside the new ones.
    EXPECT_EQ(Results(), want);
}

// A database that stops answering mid-run (its server process for this
// database is stopped): the burns still end and are shown, with the summary;
// once it answers again every burn is stored and the run ends well.
TEST_P(BurnRecords, AStoreThatHangsHoldsNoBurn) {
    if (GetParam() != "postgresql") GTEST_SKIP() << "a server process to stop is PostgreSQL's";
    Behaviour("1-1", "hang");
    Process p = Burn({"1-1", "1-2"}, "burn");
    // The id also names a process group: the kill of -hung further down ends the burn together
    // with what it started.
    const pid_t hung = WaitStarted("1-1");
    ASSERT_GT(hung, 0);
    // burn-all is connected now (its start of the burn on 1-1 is stored or on its way).
    PGconn* connection = PQconnectdb(where_.c_str());
    ASSERT_EQ(PQstatus(connection), CONNECTION_OK) << PQerrorMessage(connection);
    // Lists the server processes that work on this test's database, without the one that serves
    // this very query.
    PGresult* result = PQexec(connection, "SELECT pid FROM pg_stat_activity WHERE datname = current_database() "
                                          "AND pid <> pg_backend_pid()");
    ASSERT_EQ(PQresultStatus(result), PGRES_TUPLES_OK) << PQerrorMessage(connection);
    std::vector<pid_t> backends;
    for (int row = 0; row < PQntuples(result); ++row) backends.push_back(std::atoi(PQgetvalue(result, row, 0)));
    PQclear(result);
    PQfinish(connection);
    // The database is the test's own, so one process must be left, the one that serves burn-all.
    // With more than one it would not be clear which to stop.
    ASSERT_EQ(backends.size(), 1u) << "burn-all's connection";
    // A stopped server process keeps its connection open and just does not answer. Killing it
    // would close the connection, which burn-all could see at once, and that is a different
    // failure.
    ASSERT_EQ(::kill(backends[0], SIGSTOP), 0) << std::strerror(errno);
    // The hung burn ends now; both burns end and the summary is out while
    // the store takes nothing.
    ::kill(-hung, SIGKILL);
    const auto start = std::chrono::steady_clock::now();
    while (p.Out().find("burn-all: 2 board(s): 1 ok, 1 failed") == std::string::npos && Within(start)) {
        std::this_thread::sleep_for(10ms);
    }
    // Copied while the server process is still stopped. Output read after it goes on would not
    // show that the summary came without the store.
    const std::string shown = p.Out();
    ::kill(backends[0], SIGCONT);
    ASSERT_TRUE(p.Wait());
    EXPECT_NE(shown.find("burn-all: 2 board(s): 1 ok, 1 failed"), std::string::npos) << shown << p.Err();
    EXPECT_EQ(p.status, 1) << p.Err();  // the killed burn failed
    // The store was late but lost nothing, so there must be no warning about records, and the
    // results below must be complete.
    EXPECT_EQ(p.Err().find("RECORDS"), std::string::npos) << p.Err();
    EXPECT_EQ(Results(), (std::map<std::string, std::string>{{"a 1-1", "failed"}, {"a 1-2", "ok"}}));
}

// The store's name becomes the end of the test's name, where GoogleTest takes letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Stores, BurnRecords, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

// The parameter names a fault here, not a store, so SetUp leaves where_ at the SQLite file in the
// logs folder and the test changes it where the fault needs that.
class BadRecords : public BurnRecords {};

// A store that cannot be used: a clear error, status 2, no burn.
TEST_P(BadRecords, StopsBeforeAnyBurn) {
    const fs::path logs = dir_ / "logs";
    if (GetParam() == "not a database") {
        // The file exists and can be read, but it does not begin with the header of an SQLite
        // database.
        std::ofstream(logs / "burn-records.sqlite") << std::string(4096, 'x');
    } else if (GetParam() == "unreachable server") {
        // libpq takes a host that begins with a slash as the folder of a Unix socket. This folder
        // does not exist, so the connection fails at once and no network is needed.
        where_ = "postgresql:///records?host=" + (dir_ / "no-server").string();
    } else if (GetParam() == "wrong url") {
        // The bracket of the IPv6 address is never closed, so the URL cannot even be parsed.
        where_ = "postgresql://[::1";
    } else if (GetParam() == "read-only file" || GetParam() == "full disk") {
        // Root may write to a file whatever its mode, so for root the file is made read-only by
        // its mount; for other users the mode is enough.
        if (::geteuid() != 0) {
            if (GetParam() == "full disk") GTEST_SKIP() << "a full disk needs a small tmpfs, and mounting one needs root";
            std::ofstream(logs / "burn-records.sqlite");
            fs::permissions(logs / "burn-records.sqlite", fs::perms::owner_read);
        } else {
            ASSERT_EQ(::mount("tmpfs", logs.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
            // Set right after the mount, since a failed ASSERT further down leaves the test and
            // TearDown still has to unmount.
            mounted_ = true;
            if (GetParam() == "read-only file") {
                // The file has to be made while the disk can still be written; the remount then
                // makes it read-only.
                std::ofstream(logs / "burn-records.sqlite");
                ASSERT_EQ(::mount("tmpfs", logs.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k"), 0);
                where_ = (logs / "burn-records.sqlite").string();
            } else {
                std::ofstream filler(logs / "filler", std::ios::binary);
                const std::string block(4096, 'f');
                // Writes blocks until the disk takes no more. The flush sends each block out at
                // once, so the error shows in this loop and not later when the stream is closed.
                while (filler.write(block.data(), block.size()) && filler.flush()) {
                }
            }
        }
    }
    // The logs may be on the read-only or full disk: beside it then.
    std::vector<std::string> args = {"--pkgburner", (dir_ / "app/pkgburner").string(), "--logs", (dir_ / "own-logs").string(),
                                     "--records", where_, "--port", "1-1", "--wait", "10"};
    const fs::path station = Station("a");
    Device(station, "1-1");
    Process p = Start(args, "bad", station);
    ASSERT_TRUE(p.Wait());
    // Status 2 means that the run could not begin, and differs from the 1 of a run in which a burn
    // failed.
    EXPECT_EQ(p.status, 2) << p.Err();
    EXPECT_NE(p.Err().find("burn-all: cannot use the records"), std::string::npos) << p.Err();
    EXPECT_NE(p.Err().find("No board was burned"), std::string::npos) << p.Err();
    // The fake leaves this mark when a burn starts, so its absence proves the "No board was
    // burned" of the message.
    EXPECT_FALSE(fs::exists(dir_ / "fake/started/1-1"));
}

INSTANTIATE_TEST_SUITE_P(Inputs, BadRecords,
                         ::testing::Values("not a database", "unreachable server", "wrong url", "read-only file",
                                           "full disk"),
                         [](const auto& info) {
                             std::string name = info.param;
                             // Test names may not have spaces or hyphens: "read-only file" becomes
                             // "read_only_file". The cast is there because isalnum is undefined
                             // for a negative char.
                             for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

// The disk fills while the burn runs: the burn goes on and ends ok, burn-all
// says at once and at the end that records fail, prints the record it could
// not store, and ends non-zero.
TEST(RecordsMidRun, FullDiskIsLoudAndLosesNothingSilently) {
    if (::geteuid() != 0) GTEST_SKIP() << "a full disk needs a small tmpfs, and mounting one needs root";
    const fs::path dir = fs::temp_directory_path() / ("records-midrun-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    for (const char* sub : {"app/pkgburner_config", "fake", "records", "locks", "sysfs/bus/usb/devices/1-1"}) {
        fs::create_directories(dir / sub);
    }
    std::ofstream(dir / "sysfs/bus/usb/devices/1-1/idVendor") << "5a3c\n";
    std::ofstream(dir / "sysfs/bus/usb/devices/1-1/idProduct") << "c003\n";
    fs::permissions(dir / "locks", fs::perms::owner_all);
    // Just the records are on the small disk. The logs, the fake's files and the captured output
    // lie beside it, so filling it stops the store and not the burn. The 512k leave room for the
    // start of the burn to be stored first.
    ASSERT_EQ(::mount("tmpfs", (dir / "records").c_str(), "tmpfs", 0, "size=512k"), 0) << std::strerror(errno);
    // The burn fills the records' disk before it ends.
    std::ofstream(dir / "app/pkgburner") << "#!/bin/sh\n"
                                            "dd if=/dev/zero of=" << (dir / "records/filler").string()
                                         << " bs=4096 2>/dev/null\n"
                                            "exec /bin/sh " FAKE_PKGBURNER " \"$@\"\n";
    // The stream was a temporary and is closed by now, which matters because a file still open for
    // writing cannot be executed. In the script, dd stops when the disk is full, and the exec then
    // puts the fake in the place of the shell.
    fs::permissions(dir / "app/pkgburner", fs::perms::owner_all);
    // The paths are relative to the test's folder, which the shell enters first; out and err land
    // there as well.
    const std::string command = std::string("cd ") + dir.string() +
                                " && UPDATE_SYSFS_ROOT=sysfs BURN_ALL_LOCK_DIR=locks FAKE_DIR=fake " + BURN_ALL_BINARY +
                                " --pkgburner app/pkgburner --logs logs --records records/burn-records.sqlite"
                                " --port 1-1 --wait 10 >out 2>err";
    const int raw = std::system(command.c_str());
    // Both outputs are read before the folder goes, and the checks come after the clean-up, so
    // that a failed ASSERT cannot leave the mount behind.
    const std::string out = ReadAll(dir / "out");
    const std::string err = ReadAll(dir / "err");
    ::umount2((dir / "records").c_str(), MNT_DETACH);
    fs::remove_all(dir);
    ASSERT_TRUE(WIFEXITED(raw));
    // The board itself ended ok, so the 1 comes from the record that could not be stored.
    EXPECT_EQ(WEXITSTATUS(raw), 1) << out << err;
    EXPECT_NE(out.find("1-1"), std::string::npos);
    EXPECT_NE(err.find("RECORDS ARE FAILING: cannot store the end of the burn on port 1-1"), std::string::npos) << err;
    EXPECT_NE(err.find("RECORDS FAILED"), std::string::npos) << err;
    // The record that was not stored is printed as JSON on one line among the messages: it is cut
    // out from the first brace and quote up to the next newline.
    const std::size_t line = err.find("{\"");
    ASSERT_NE(line, std::string::npos) << err;
    const json record = json::parse(err.substr(line, err.find('\n', line) - line));
    EXPECT_EQ(record["port"], "1-1");
    // The printed record has the real result of the burn, so it could still be entered by hand.
    EXPECT_EQ(record["result"], "ok");
}

}  // namespace
