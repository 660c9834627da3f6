// A station of virtual boards with its page: a burn package for the real
// burn flow, chips on ports, and the real burn-all started in the background
// with --http on a free port. Shared by the page's browser tests and its
// benchmark.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "driver_process.h"
#include "test_files.h"
#include "vchip_harness.h"
#include "build_tree.h"

namespace page_test {

namespace fs = std::filesystem;
using nlohmann::json;

class PageStation : public vchip_test::VchipFixture {
protected:
    // A package of BL2, a FIP and one partition `boot` of `partition_bytes`.
    void MakePackage(std::size_t partition_bytes) {
        const fs::path dir(Dir());
        const fs::path images = dir / "images";
        app_ = dir / "app";
        fs::create_directories(images);
        fs::create_directories(app_ / "pkgburner_config");
        fs::copy_file(vchip_test::PkgburnerBinary(), app_ / "pkgburner");
        fs::copy_file(vchip_test::UpdateBinary(), app_ / "update");
        const std::string key = (app_ / "pkgburner_config" / "flowpack.key").string();
        ASSERT_EQ(Run({vchip_test::FlowpackBinary(), "keygen", key}).status, 0);
        test_files::WriteAll(images / "bl2.bin", test_files::RandomBytes(4096, 1));
        test_files::WriteAll(images / "fip.bin", test_files::RandomBytes(3 * 4096, 2));
        test_files::WriteAll(images / "boot.img", test_files::RandomBytes(partition_bytes, 3));
        test_files::WriteAll(images / "manifest.lua",
                             "return {\n"
                             "  bl2 = { file = 'bl2.bin', address = 0xfffa0000 },\n"
                             "  fip = 'fip.bin',\n"
                             "  partitions = { { name = 'boot', file = 'boot.img' } },\n"
                             "  wait = { bl2 = 5, tpl = 5 },\n"
                             "}\n");
        const vchip_test::RunResult packed =
            Run({vchip_test::FlowpackBinary(), "burn", "--key", key, "-o",
                 (app_ / "pkgburner_config" / "flowpack.zrv").string(), "--flow", BURN_FLOW_DIR,
                 (images / "manifest.lua").string()});
        ASSERT_EQ(packed.status, 0) << packed.err;
        partition_bytes_ = partition_bytes;
    }

    // A board in its boot ROM on `port`; `bulk_rate` paces its link (0: not).
    json Board(const std::string& port, long bulk_rate = 0) const {
        json requests = json::array();
        for (int piece = 0; piece < 3; ++piece) requests.push_back({{"offset", piece * 4096}, {"size", 4096}});
        json profile = {{"bus", std::stoi(port)},
                        {"port", port},
                        {"bl2_requests", requests},
                        {"partitions", {{"boot", partition_bytes_ + 65536}}}};
        if (bulk_rate > 0) profile["bulk_rate"] = bulk_rate;
        return profile;
    }

    // burn-all with its page on a free port; `real_time`: the burns take the
    // time a real line takes (the flow's waits, the paced links), so a
    // browser sees them run.
    void StartBurnAll(const std::vector<std::string>& arguments, bool real_time) {
        std::vector<std::string> argv = {BURN_ALL_BINARY, "--pkgburner", (app_ / "pkgburner").string(), "--logs",
                                         Logs().string(), "--http", "0"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<std::string> environment = {"PATH=/usr/bin:/bin"};
        for (const std::string& line : Environment()) {
            if (!real_time || line.rfind("VCHIP_VIRTUAL_TIME=", 0) != 0) environment.push_back(line);
        }
        station_.out = fs::path(Dir()) / "burn-all.out";
        station_.err = fs::path(Dir()) / "burn-all.err";
        std::vector<char*> args;
        for (std::string& word : argv) args.push_back(word.data());
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& line : environment) envp.push_back(line.data());
        envp.push_back(nullptr);
        const std::string out = station_.out.string();
        const std::string err = station_.err.string();
        const std::string cwd = Dir();
        station_.pid = ::fork();
        if (station_.pid == 0) {
            if (::chdir(cwd.c_str()) != 0) ::_exit(127);
            ::dup2(::open("/dev/null", O_RDONLY), 0);
            ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
            ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        // Where the page is: the line burn-all prints once it listens.
        const std::regex where("the page is at http://127\\.0\\.0\\.1:([0-9]+)/");
        const auto end = std::chrono::steady_clock::now() + burn_all_test::kHangGuard;
        std::smatch found;
        std::string text;
        while (!std::regex_search(text = station_.Err(), found, where) && std::chrono::steady_clock::now() < end) {
            int raw = 0;
            if (::waitpid(station_.pid, &raw, WNOHANG) == station_.pid) {
                station_.pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_FALSE(found.empty()) << "burn-all did not serve its page: " << text;
        page_port_ = std::stoi(found[1].str());
    }

    // Stops burn-all (SIGTERM) and waits for its end; its exit status.
    int StopBurnAll() {
        if (station_.pid <= 0) return -1;
        ::kill(station_.pid, SIGTERM);
        EXPECT_TRUE(station_.Wait()) << "burn-all did not stop";
        station_.pid = -1;
        return station_.status;
    }

    void TearDown() override {
        if (station_.pid > 0) {
            ::kill(station_.pid, SIGKILL);
            ::waitpid(station_.pid, nullptr, 0);
        }
        VchipFixture::TearDown();
    }

    std::string Url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(page_port_) + path;
    }
    fs::path Logs() const { return fs::path(Dir()) / "logs"; }

    // The records burn-all wrote, as `burn-all records --format json` gives them.
    json Records() {
        const vchip_test::RunResult query =
            Run({BURN_ALL_BINARY, "records", "--logs", Logs().string(), "--format", "json"});
        EXPECT_EQ(query.status, 0) << query.err;
        return json::parse(query.out, nullptr, false);
    }

    fs::path app_;
    std::size_t partition_bytes_ = 65536;
    burn_all_test::DriverProcess station_;
    int page_port_ = 0;
};

}  // namespace page_test
