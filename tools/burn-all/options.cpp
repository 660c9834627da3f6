/*
 * Turns the words of the command line into a burn_all_options in one pass from left to right, then
 * refuses combinations that contradict each other. Flags set a bool; an option with a value takes
 * the next word, whatever it looks like, and most values are checked on the spot. Conflicts wait
 * until the pass is over because the words may come in any order. The first fault ends the parse
 * with false and a message, leaving the options partly filled, so a caller must not use them then.
 */
#include "options.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "page_requests.h"

// The defaults and limits quoted here (60 seconds, burn-logs, 8 and 256 viewers) are copies of the
// initializers in options.h and the checks below, so they change together. The text ends in a
// newline and is printed as it is.
const char kBurnAllUsage[] =
    "usage: burn-all [--port PORT]... [--boards N] [--wait SECONDS] [--timeout SECONDS]\n"
    "                [--pkgburner PATH] [--logs DIR] [--records PATH|URL] [--station-name NAME]\n"
    "                [--http [ADDRESS:]PORT] [--http-clients N] [-- PKGBURNER-ARGUMENT...]\n"
    "       burn-all --station [--port PORT]... [--boards N] [--timeout SECONDS] ...\n"
    "       burn-all records --help\n"
    "       burn-all dashboard --help\n"
    "       burn-all --list [--port PORT]... [--pkgburner PATH]      (or: burn-all list ...)\n"
    "  Burns every board in USB boot mode, one pkgburner per USB port, all at once.\n"
    "  --list             burn nothing: list each board in boot mode with its port, stage\n"
    "                     (ROM, BL2, TPL), bus and device number and chip id (ROM only;\n"
    "                     read by the update beside pkgburner); status 1 when none is found\n"
    "  --station          run a shift: burn every board that appears, on every port (or the\n"
    "                     --port ones), until SIGINT, SIGTERM or SIGHUP; a port burns its next\n"
    "                     board once the last one has left (its entry gone, or no longer in\n"
    "                     boot mode); the same chip back in the boot ROM is not burned again.\n"
    "                     One log per burn: DIR/TIME_PORT_CHIPID.log. --boards N ends the\n"
    "                     shift after N burns; --wait is refused\n"
    "  --port PORT        burn the board on this port (as named under /sys/bus/usb/devices,\n"
    "                     e.g. 1-2.3) once it appears; repeat for more. Without --port every\n"
    "                     port that shows a boot-mode device (5a3c:c003) is burned, each once\n"
    "  --boards N         without --port: stop looking once N boards were found; with\n"
    "                     --station: end after N burns (ok or failed)\n"
    "  --wait SECONDS     stop looking for boards this long after the start or the last new\n"
    "                     board (default 60; 0: only the boards present now)\n"
    "  --timeout SECONDS  stop a burn that takes longer (default: no limit)\n"
    "  --pkgburner PATH   the pkgburner to run (default: the one beside burn-all, else PATH)\n"
    "  --logs DIR         one log per board, DIR/PORT.log, appended (default burn-logs)\n"
    "  --records PATH|URL record every burn (start and end) in this SQLite file or PostgreSQL\n"
    "                     database (postgresql://USER@HOST/DB; a password belongs in\n"
    "                     ~/.pgpass or PGPASSWORD, not here); default DIR/burn-records.sqlite\n"
    "  --station-name NAME  this PC's name in the records, one per PC (default: host name)\n"
    "  --http [ADDRESS:]PORT  serve the live page of the ports, the records and the logs,\n"
    "                     read-only, on this address (default 127.0.0.1; PORT 0: any free\n"
    "                     port; where it is, is printed on standard error)\n"
    "  --http-clients N   live viewers of the page at once (default 8, at most 256)\n"
    "  Ports are read under $UPDATE_SYSFS_ROOT (default /sys). Exit status: 0 when every\n"
    "  board burned, 1 when a board failed or an awaited one did not appear, 2 for a bad\n"
    "  command line, 128+N when stopped by signal N (a station's usual end: 130, 143, 129).\n";

namespace {

// Writes to value even when it returns false, so the result counts only on true.
bool read_seconds(const std::string& text, double& value) {
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    // The number must fill the whole text: "1.5" and "1e3" pass, while "5s" stops at the s and is
    // refused. strtod also reads "inf" and "nan", which isfinite turns away.
    return !text.empty() && *end == '\0' && std::isfinite(value) && value >= 0 && value <= 1e6;
}

}  // namespace

// Values are laid over what options already holds, so the caller passes a fresh struct to get the
// defaults.
bool burn_all_parse(const std::vector<std::string>& arguments, burn_all_options& options, std::string& error) {
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& word = arguments[index];
        // Later words are not looked at, so a --help among them goes to pkgburner. With "--port
        // 1-2 -- -x" the index is 2 and the copy starts at 3, giving just "-x"; a final "--" gives
        // an empty list.
        if (word == "--") {
            options.flow_arguments.assign(arguments.begin() + static_cast<long>(index) + 1, arguments.end());
            break;
        }
        if (word == "--help" || word == "-h") {
            options.help = true;
            continue;
        }
        // The bare word is accepted wherever an option may stand.
        if (word == "--list" || word == "list") {
            options.list = true;
            continue;
        }
        if (word == "--station") {
            options.station = true;
            continue;
        }
        if (word == "--version") {
            options.version = true;
            continue;
        }
        // Each word here needs a branch below: one without would reach the last else and overwrite
        // the logs folder.
        const bool takes_value = word == "--port" || word == "--boards" || word == "--wait" || word == "--timeout" ||
                                 word == "--pkgburner" || word == "--logs" || word == "--records" ||
                                 word == "--station-name" || word == "--http" || word == "--http-clients";
        if (!takes_value) {
            error = "unknown argument " + word;
            return false;
        }
        if (index + 1 >= arguments.size()) {
            error = word + " needs a value";
            return false;
        }
        // Stepping index here keeps the loop from reading the value as an option: "--port --list"
        // names a port "--list" and lists nothing.
        const std::string& value = arguments[++index];
        if (word == "--port") {
            // Checked per board: a malformed port fails that board only.
            options.ports.push_back(value);
        } else if (word == "--boards") {
            char* end = nullptr;
            // An overflowing number comes back as the largest or smallest long, so the range check
            // refuses it without a look at errno. Zero is refused as well, since 0 in
            // options.boards stands for no count.
            const long count = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || count < 1 || count > 1000) {
                error = "--boards wants a count from 1 to 1000";
                return false;
            }
            options.boards = static_cast<int>(count);
        } else if (word == "--http-clients") {
            char* end = nullptr;
            const long count = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || count < 1 || count > 256) {
                error = "--http-clients wants a count from 1 to 256";
                return false;
            }
            options.http_clients = static_cast<int>(count);
        } else if (word == "--wait" || word == "--timeout") {
            double& seconds = word == "--wait" ? options.wait_seconds : options.timeout_seconds;
            // Noted apart from the number, because "--wait 60" leaves the same value as the
            // default and the check against --station must tell the two.
            if (word == "--wait") options.wait_given = true;
            if (!read_seconds(value, seconds)) {
                error = word + " wants seconds (0 or more)";
                return false;
            }
        } else if (value.empty()) {
            // An empty string in pkgburner, records or http means the option was not given, so an
            // empty shell variable is refused instead of quietly choosing the default.
            error = word + " needs a value";
            return false;
        } else if (word == "--records") {
            options.records = value;
        } else if (word == "--http") {
            std::string host;
            int port = 0;
            // Parsed only to refuse a bad address now, with the message the call leaves in error;
            // host and port are dropped and the text is kept as typed.
            if (!page_listen_address(value, host, port, error)) return false;
            options.http = value;
        } else if (word == "--station-name") {
            // Control characters such as tab and newline are refused, and DEL with them. The limit
            // of 255 counts bytes.
            const bool printable = std::all_of(value.begin(), value.end(), [](char c) { return c >= ' ' && c != 0x7f; });
            if (!printable || value.size() > 255) {
                error = "--station-name wants a name of at most 255 printable characters";
                return false;
            }
            options.station_name = value;
        } else {
            (word == "--pkgburner" ? options.pkgburner : options.logs) = value;
        }
    }
    if (options.station && options.list) {
        error = "--station burns, --list only lists: one or the other";
        return false;
    }
    if (options.station && options.wait_given) {
        error = "--wait has no meaning with --station: a station waits until it is stopped (or --boards N burns)";
        return false;
    }
    // "--port 1-2 --boards 1" is refused, but passes with --station, where the number counts burns
    // and not boards found.
    if (options.boards > 0 && !options.ports.empty() && !options.station) {
        error = "--boards counts discovered boards; with --port the ports given are the boards";
        return false;
    }
    return true;
}
