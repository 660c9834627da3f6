// `vchip`: starts, inspects and stops the virtual-chip daemon of a state
// folder, and runs programs against it.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/daemon_client.h"
#include "cli/daemon_control.h"
#include "cli/environment.h"
#include "daemon/daemon.h"
#include "daemon/state_paths.h"

namespace vchip {

namespace {

// 1 means the command failed, 2 that the command line was wrong. `run` otherwise passes on its
// command's own status.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

const char* const kUsage =
    "usage: vchip COMMAND [OPTIONS]\n"
    "Commands:\n"
    "  start   start a daemon hosting virtual boot-mode chips\n"
    "  env     print the environment that points programs at the chips\n"
    "  run     run a command against the chips (starting a daemon if needed)\n"
    "  status  print the chips' state as JSON\n"
    "  fault   add a fault to a running chip\n"
    "  dump    copy a chip's partition into a file\n"
    "  plug    plug a chip in (it arrives afresh, with a new device number)\n"
    "  unplug  take a chip off the bus (its storage stays for dump)\n"
    "  stop    stop the daemon\n"
    "Every command takes --dir DIR (default: $VCHIP_DIR, else $XDG_RUNTIME_DIR/vchip,\n"
    "else ./.vchip) and --help. vchip --version prints the version.\n";

const char* const kStartHelp =
    "usage: vchip start [--dir DIR] [--profile FILE]... [--devices N] [--data-cap BYTES]\n"
    "                   [--exit-with PID]\n"
    "Starts a daemon in the background and returns once its chips are on the bus.\n"
    "  --profile FILE    a chip profile (JSON object, or an array of them); one chip each\n"
    "  --devices N       host N chips; those without a profile are default boot-ROM chips\n"
    "  --data-cap BYTES  keep only the first BYTES of each bulk URB's data in the transcript\n"
    "  --exit-with PID   stop by itself once process PID has ended\n"
    "A second daemon on the same folder is refused. See vchip/README.md for profiles.\n";
const char* const kEnvHelp =
    "usage: vchip env [--dir DIR] [--shell]\n"
    "Prints NAME=value lines (with --shell: export NAME='value') for USB_DEVFS_PATH,\n"
    "LD_PRELOAD, VCHIP_VIRTUAL_TIME, VCHIP_SOCKET, VCHIP_DIR, VCHIP_TRANSCRIPT,\n"
    "UPDATE_SYSFS_ROOT, ASAN_OPTIONS.\n";
const char* const kRunHelp =
    "usage: vchip run [--dir DIR] [start options] [--keep] -- COMMAND [ARG]...\n"
    "Runs COMMAND in the chips' environment and exits with its status (128+N for\n"
    "signal N). Starts a daemon when none serves DIR, and stops it afterwards\n"
    "unless --keep is given.\n";
const char* const kStatusHelp = "usage: vchip status [--dir DIR]\nPrints the daemon's state as JSON.\n";
const char* const kStopHelp = "usage: vchip stop [--dir DIR]\nStops the daemon and waits until it has cleaned up.\n";
const char* const kDumpHelp =
    "usage: vchip dump [--dir DIR] [--chip N] PARTITION FILE\n"
    "Copies partition PARTITION of chip N (default 0) into FILE.\n";
const char* const kFaultHelp =
    "usage: vchip fault [--dir DIR] [--chip N] JSON\n"
    "Adds one fault (same form as an item of a profile's \"faults\") to chip N.\n";

const char* const kPlugHelp =
    "usage: vchip plug [--dir DIR] [--chip N]\n"
    "Plugs chip N (default 0) in: it arrives on its port as its profile describes\n"
    "(the boot ROM unless the profile says otherwise), memory and faults afresh,\n"
    "its partitions kept, with the next device number of its bus. Refused while it\n"
    "or another chip is on that port. A profile with \"plugged\": false starts off the bus.\n";
const char* const kUnplugHelp =
    "usage: vchip unplug [--dir DIR] [--chip N]\n"
    "Takes chip N (default 0) off the bus: its device file and port entry go, open\n"
    "handles get ENODEV; its partitions stay readable by vchip dump.\n";

// One set of options serves every command. ParseOptions accepts each of them everywhere, so `vchip
// stop --keep` is not an error; a command simply reads the fields it needs.
struct Options {
    std::string dir;
    std::vector<std::string> profile_files;
    // -1 means not given, which keeps it apart from `--devices 0`, a daemon without chips.
    int devices = -1;
    std::optional<uint32_t> data_cap;
    std::optional<pid_t> owner;
    bool shell = false;
    bool keep = false;
    bool help = false;
    int chip = 0;
    std::vector<std::string> positional;
    std::vector<std::string> command;  // after --
};

// A variable that is set but empty counts as unset, so the search goes on to the next default.
std::string DefaultDir() {
    if (const char* dir = std::getenv("VCHIP_DIR"); dir && *dir) return dir;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        return std::string(runtime) + "/vchip";
    return ".vchip";
}

// The folder may not exist yet, and realpath fails on a missing path. The working directory is
// then put in front without resolving anything: ".vchip" in /home/u becomes "/home/u/.vchip".
// Programs started with these paths may change directory, so relative ones would not do.
std::string Absolute(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved)) return resolved;
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof(cwd))) return path;
    return std::string(cwd) + "/" + path;
}

// Base 0 lets strtol read "0x10" as 16 and "010" as 8. The whole text must be a number: "12k"
// stops at 'k' and is refused, an empty text is refused before `end` matters, and errno catches
// values too large for a long.
bool ParseCount(const std::string& text, long max, long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text.c_str(), &end, 0);
    return !text.empty() && *end == '\0' && errno == 0 && value >= 0 && value <= max;
}

bool ParseOptions(int argc, char** argv, Options& options, std::string& error) {
    // argv[1] is the command, which Main has read already.
    for (int i = 2; i < argc; ++i) {
        const std::string word = argv[i];
        // Takes the next word as this option's value and moves `i` past it, so the loop does not
        // read it as an option. The word is taken whatever it looks like, even with a leading
        // dash.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                error = word + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string text;
        long number = 0;
        if (word == "--") {
            // Everything after "--" belongs to the command to run, even words that look like our
            // own options.
            options.command.assign(argv + i + 1, argv + argc);
            break;
        } else if (word == "--help" || word == "-h") {
            options.help = true;
        } else if (word == "--dir") {
            if (!value(options.dir)) return false;
        } else if (word == "--profile") {
            if (!value(text)) return false;
            options.profile_files.push_back(text);
        } else if (word == "--devices") {
            if (!value(text)) return false;
            if (!ParseCount(text, 127, number)) {
                error = "--devices wants a number from 0 to 127";
                return false;
            }
            options.devices = static_cast<int>(number);
        } else if (word == "--data-cap") {
            if (!value(text)) return false;
            // The value is kept in 32 bits: 4294967295 is accepted, 4294967296 is refused instead
            // of being cut to 0.
            if (!ParseCount(text, LONG_MAX, number) || number > 0xFFFFFFFFL) {
                error = "--data-cap wants a byte count";
                return false;
            }
            options.data_cap = static_cast<uint32_t>(number);
        } else if (word == "--exit-with") {
            if (!value(text)) return false;
            // 0 parses as a count but names no process.
            if (!ParseCount(text, INT32_MAX, number) || number == 0) {
                error = "--exit-with wants a process id";
                return false;
            }
            options.owner = static_cast<pid_t>(number);
        } else if (word == "--chip") {
            if (!value(text)) return false;
            // Only a rough bound. Whether the chip exists is decided later, by the daemon or by
            // the partition folder.
            if (!ParseCount(text, 1000, number)) {
                error = "--chip wants a chip index";
                return false;
            }
            options.chip = static_cast<int>(number);
        } else if (word == "--shell") {
            options.shell = true;
        } else if (word == "--keep") {
            options.keep = true;
        } else if (word.size() > 1 && word[0] == '-') {
            error = "unknown option " + word;
            return false;
        } else {
            options.positional.push_back(word);
        }
    }
    // Filled in after the loop, so `--dir ""` gets the default too.
    if (options.dir.empty()) options.dir = DefaultDir();
    return true;
}

// Collects the profiles in the order of the files and of the items within each file. That order
// becomes the chip index, the N of --chip.
bool LoadProfiles(const Options& options, std::vector<Profile>& profiles, std::string& error) {
    for (const std::string& file : options.profile_files) {
        std::ifstream stream(file);
        if (!stream) {
            error = "cannot read profile " + file;
            return false;
        }
        // The `false` turns exceptions off: bad JSON gives a discarded value, which is tested
        // next.
        const auto json = nlohmann::json::parse(stream, nullptr, false);
        if (json.is_discarded()) {
            error = file + ": not valid JSON";
            return false;
        }
        std::vector<nlohmann::json> items;
        if (json.is_array())
            items.assign(json.begin(), json.end());
        else
            items.push_back(json);
        for (const auto& item : items) {
            auto profile = ParseProfile(item, error);
            if (!profile) {
                // ParseProfile does not know the file, so its message gets the name in front here.
                error = file + ": " + error;
                return false;
            }
            profiles.push_back(std::move(*profile));
        }
    }
    // --devices decides when it is given; otherwise there is one chip per profile, or a single
    // default chip without profiles. Two profiles with `--devices 5` get three default chips after
    // them, and with `--devices 1` only the first profile is kept.
    const int wanted = options.devices >= 0 ? options.devices : (profiles.empty() ? 1 : static_cast<int>(profiles.size()));
    while (static_cast<int>(profiles.size()) < wanted) {
        // An empty object leaves every setting at its default.
        auto profile = ParseProfile(nlohmann::json::object(), error);
        profiles.push_back(std::move(*profile));
    }
    if (static_cast<int>(profiles.size()) > wanted) profiles.resize(static_cast<size_t>(wanted));
    return true;
}

// Loads the profiles the options name and starts a daemon for them.
bool StartFromOptions(const Options& options, std::string& error) {
    std::vector<Profile> profiles;
    if (!LoadProfiles(options, profiles, error)) return false;
    return StartDaemon(DaemonOptions{Absolute(options.dir), std::move(profiles), options.data_cap, options.owner}, error);
}

// Prints the message and hands the status back, so a caller can report and leave in one return
// statement.
int Failure(const std::string& message, int status = kExitFailure) {
    std::fprintf(stderr, "vchip: %s\n", message.c_str());
    return status;
}

// Nothing is special to a shell inside single quotes except the quote itself. Each one closes the
// string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string ShellQuoted(const std::string& value) {
    std::string quoted = "'";
    for (char c : value) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Every `vchip run` on a folder holds a shared lock on the folder's users file
// while its command runs. The run that started the daemon stops it only once
// it can hold that lock alone, so it never stops a daemon another run uses.
class DaemonUsers {
public:
    // The folder is made here because the users file is needed before StartDaemon would create it.
    // A failed mkdir is not looked at: usually the folder just exists, and otherwise the open
    // fails, fd_ stays negative and Lock does nothing.
    explicit DaemonUsers(const std::string& dir) {
        ::mkdir(dir.c_str(), 0755);
        // A flock belongs to the open file, which a forked child shares. O_CLOEXEC drops it when
        // the command is executed, and the daemon closes what it inherits, so neither keeps the
        // lock after this run has ended.
        fd_ = ::open((dir + "/vchip.users").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        // Waits while another run holds the file alone, that is, while it stops its daemon. This
        // run then looks for a daemon only after the old one is gone.
        Lock(LOCK_SH);
    }
    ~DaemonUsers() {
        // Closing the last descriptor of the open file releases the lock.
        if (fd_ >= 0) ::close(fd_);
    }
    DaemonUsers(const DaemonUsers&) = delete;
    DaemonUsers& operator=(const DaemonUsers&) = delete;
    // Turns this run's shared lock into an exclusive one, which is granted once no other run holds
    // the file.
    void WaitUntilAlone() { Lock(LOCK_EX); }

private:
    void Lock(int operation) {
        // A signal may interrupt the wait, and only then is it tried again.
        while (fd_ >= 0 && ::flock(fd_, operation) != 0 && errno == EINTR) {
        }
    }
    int fd_ = -1;
};

// The order matters: take the users lock, look for a daemon, start one if needed, run the command,
// then stop what was started here. Looking before locking could find a daemon that another run is
// about to stop.
int RunCommand(const Options& options) {
    if (options.command.empty()) return Failure("run: no command after --", kExitUsage);
    std::string error;
    const std::string dir = Absolute(options.dir);
    DaemonUsers users(dir);
    bool started = false;
    if (!DaemonAnswers(options.dir)) {
        Options own = options;
        if (!own.keep) own.owner = ::getpid();  // gone with us even if we are killed
        started = StartFromOptions(own, error);
        // Another run may have started one meanwhile; then it is shared.
        if (!started && !DaemonAnswers(options.dir)) return Failure(error);
    }
    // Buffered output would be copied into the child and could be written twice.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        // Set in the child only, so this process keeps its own environment. The 1 replaces values
        // that are already set; Joined has worked the old LD_PRELOAD and ASAN_OPTIONS into the new
        // ones.
        for (const auto& [name, value] : ChipEnvironment(dir)) ::setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> argv;
        // execvp wants pointers to non-const characters but does not change them. The strings live
        // in `options`, which outlasts the call.
        for (const std::string& word : options.command) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        // Reached only when execvp failed. Shells use 127 for a command that was not found, too.
        std::fprintf(stderr, "vchip: cannot run %s: %s\n", argv[0], std::strerror(errno));
        ::_exit(127);
    }
    int status = 0;
    while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A failed fork counts as our own failure. A command that exits with 3 gives 3, one killed by
    // signal 9 gives 128 + 9 = 137.
    const int exit_status = child < 0 ? kExitFailure
                            : WIFEXITED(status) ? WEXITSTATUS(status)
                                                : 128 + WTERMSIG(status);
    // A daemon that was already there, or that another run started meanwhile, leaves `started`
    // false and is not stopped here.
    if (started && !options.keep) {
        users.WaitUntilAlone();
        // A failed stop is only printed: the caller still gets the command's status. The exclusive
        // lock is held until `users` goes out of scope, so no new run gets going in the middle of
        // the stop.
        if (!StopDaemon(dir, error)) Failure(error);
    }
    return exit_status;
}

// Reads the partition file straight from the state folder without asking the daemon, which is why
// it also works for a chip that is off the bus.
int DumpPartition(const Options& options) {
    if (options.positional.size() != 2) return Failure("dump wants PARTITION FILE", kExitUsage);
    const StatePaths paths{Absolute(options.dir)};
    const std::string& name = options.positional[0];
    // The name must be a single path component, so that it stays within the chip's folder:
    // "../chip1/boot" is refused.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return Failure("no partition named " + name);
    const std::string source = paths.Partitions() + "/chip" + std::to_string(options.chip) + "/" + name;
    std::ifstream in(source, std::ios::binary);
    if (!in) return Failure("chip " + std::to_string(options.chip) + " has no partition " + name);
    std::ofstream out(options.positional[1], std::ios::binary | std::ios::trunc);
    if (!out) return Failure("cannot write " + options.positional[1]);
    // Inserting an empty stream buffer sets failbit: an empty partition is
    // copied as an empty file, not refused.
    if (in.peek() != std::ifstream::traits_type::eof()) out << in.rdbuf();
    // Pushes the last bytes out now, so a full disk shows in the stream's state before success is
    // reported.
    out.flush();
    if (!out) return Failure("cannot write " + options.positional[1]);
    return 0;
}

// --version and --help in place of a command are answered before any option is parsed. The options
// are then parsed once for all commands, and each branch answers its own --help before doing any
// work.
int Main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("vchip %s\n", ZRV_VERSION);
        return 0;
    }
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        // Help that was asked for goes to stdout with status 0; a missing command gets the same
        // text on stderr with status 2.
        std::fputs(kUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? kExitUsage : 0;
    }
    const std::string command = argv[1];
    Options options;
    std::string error;
    if (!ParseOptions(argc, argv, options, error)) return Failure(error, kExitUsage);
    const StatePaths paths{Absolute(options.dir)};

    if (command == "start") {
        // The comma operator prints the help and then returns 0.
        if (options.help) return std::fputs(kStartHelp, stdout), 0;
        if (DaemonAnswers(options.dir)) return Failure("a vchip daemon already serves " + paths.dir);
        return StartFromOptions(options, error) ? 0 : Failure(error);
    }
    if (command == "env") {
        if (options.help) return std::fputs(kEnvHelp, stdout), 0;
        for (const auto& [name, value] : ChipEnvironment(paths.dir)) {
            // Only the --shell form is quoted. The plain form prints values as they are, so a
            // shell would split one that holds a space.
            if (options.shell)
                std::printf("export %s=%s\n", name.c_str(), ShellQuoted(value).c_str());
            else
                std::printf("%s=%s\n", name.c_str(), value.c_str());
        }
        return 0;
    }
    if (command == "run") {
        if (options.help) return std::fputs(kRunHelp, stdout), 0;
        return RunCommand(options);
    }
    if (command == "status") {
        if (options.help) return std::fputs(kStatusHelp, stdout), 0;
        const ClientAnswer answer = AskDaemon(paths.Socket(), wire::MessageType::Status);
        if (!answer.reached) return Failure("no vchip daemon serves " + paths.dir);
        const auto status = nlohmann::json::parse(answer.payload, nullptr, false);
        if (status.is_discarded()) return Failure("the daemon answered something that is not JSON");
        // Text that is not valid UTF-8 would make dump throw; with `replace` the bad bytes are
        // printed as replacement characters.
        std::printf("%s\n", status.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        return 0;
    }
    if (command == "stop") {
        if (options.help) return std::fputs(kStopHelp, stdout), 0;
        return StopDaemon(paths.dir, error) ? 0 : Failure(error);
    }
    if (command == "dump") {
        if (options.help) return std::fputs(kDumpHelp, stdout), 0;
        return DumpPartition(options);
    }
    if (command == "plug" || command == "unplug") {
        const bool plug = command == "plug";
        if (options.help) return std::fputs(plug ? kPlugHelp : kUnplugHelp, stdout), 0;
        if (!options.positional.empty()) return Failure(command + " takes no argument but --chip N", kExitUsage);
        // The request travels as text, and a number without a minus sign is parsed back as
        // unsigned, the type the daemon's check of 'chip' asks for.
        const nlohmann::json request = {{"chip", options.chip}};
        const ClientAnswer answer = AskDaemon(paths.Socket(), plug ? wire::MessageType::Plug : wire::MessageType::Unplug,
                                              request.dump());
        if (!answer.reached) return Failure("no vchip daemon serves " + paths.dir);
        // When the daemon refuses, the payload holds its message for the user.
        if (answer.result != 0) return Failure(answer.payload);
        return 0;
    }
    if (command == "fault") {
        if (options.help) return std::fputs(kFaultHelp, stdout), 0;
        if (options.positional.size() != 1) return Failure("fault wants one JSON argument", kExitUsage);
        // Parsed here first, so a typing error is reported without a daemon having to answer.
        // Whether the fault makes sense is left to the daemon.
        const auto fault = nlohmann::json::parse(options.positional[0], nullptr, false);
        if (fault.is_discarded()) return Failure("fault: not valid JSON");
        const nlohmann::json request = {{"chip", options.chip}, {"fault", fault}};
        const ClientAnswer answer = AskDaemon(paths.Socket(), wire::MessageType::AddFault, request.dump());
        if (!answer.reached) return Failure("no vchip daemon serves " + paths.dir);
        if (answer.result != 0) return Failure(answer.payload);
        return 0;
    }
    std::fputs(kUsage, stderr);
    return Failure("unknown command " + command, kExitUsage);
}

}  // namespace

}  // namespace vchip

int main(int argc, char** argv) { return vchip::Main(argc, argv); }
