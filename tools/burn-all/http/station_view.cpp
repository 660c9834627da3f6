/*
 * Turns a board into the flat port_view the page shows, and a whole station_view into its JSON
 * text. port_view_of does the choosing: which step, times and counters apply in the board's state.
 * station_view_json then adds up the ports' counters and derives yield and hourly rate from the
 * sums, so the totals always match the ports sent with them.
 */
#include "station_view.h"

#include <nlohmann/json.hpp>

#include "board_table.h"

namespace {

// The first line of a message, cut to what a tile shows.
constexpr std::size_t kMessageRoom = 200;

// The limit counts bytes, and the three dots come on top, so a cut line is 203 bytes long.
std::string first_line(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    if (line.size() > kMessageRoom) line = line.substr(0, kMessageRoom) + "...";
    return line;
}

const char* state_name(board_state state) {
    switch (state) {
    case board_state::waiting: return "waiting";
    case board_state::running: return "burning";
    case board_state::ok: return "ok";
    case board_state::failed: return "failed";
    }
    // Reached only by a value outside the enumeration.
    return "waiting";
}

// Text from a board's output may hold any bytes; JSON wants UTF-8.
std::string clean(const std::string& text) {
    // Works byte by byte: a two-byte UTF-8 character becomes two question marks. What remains is
    // printable ASCII, which is valid UTF-8 even where a cut split a character; dump would throw
    // on invalid bytes.
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) out += (c < 0x20 || c >= 0x7f) ? '?' : static_cast<char>(c);
    return out;
}

}  // namespace

// The clock must be the one b.started and b.ended were taken from, or the elapsed time means
// nothing.
port_view port_view_of(const board& b, double clock, bool station) {
    port_view view;
    view.port = b.port;
    view.state = state_name(b.state);
    view.stage = b.progress.stage;
    view.step = b.state == board_state::failed ? board_failed_step(b) : b.progress.step;
    view.step_index = b.progress.index;
    view.step_total = b.progress.total;
    // Otherwise the transfer fields keep their empty and zero defaults.
    if (board_transfer_shown(b)) {
        view.transfer = b.progress.transfer;
        view.phase = b.progress.transfer_phase;
        view.bytes_done = b.progress.transfer_done;
        view.bytes_total = b.progress.transfer_total;
        view.rate = b.progress.transfer_rate;
    }
    // A running burn is measured up to now, any other up to its end. A board that never started
    // stays at 0.
    if (b.started > 0) view.elapsed = (b.state == board_state::running ? clock : b.ended) - b.started;
    // An end time earlier than the start, such as one still unset, would give a negative time.
    if (view.elapsed < 0) view.elapsed = 0;
    if (b.state == board_state::failed) view.message = first_line(board_failure_reason(b));
    const std::size_t slash = b.log_path.rfind('/');
    view.log = slash == std::string::npos ? b.log_path : b.log_path.substr(slash + 1);
    if (station) {
        view.ok = b.burns_ok;
        view.failed = b.burns_failed;
        view.interrupted = b.burns_interrupted;
    } else {
        // Outside a station the counts follow from the state alone, so each is 0 or 1 and
        // interrupted stays 0. A board that failed before any burn started is not counted as a
        // failed burn.
        view.ok = b.state == board_state::ok ? 1 : 0;
        view.failed = b.state == board_state::failed && b.started > 0 ? 1 : 0;
    }
    return view;
}

std::string station_view_json(const station_view& view) {
    using nlohmann::json;
    long burned = 0;
    long failed = 0;
    long interrupted = 0;
    json ports = json::array();
    for (const port_view& p : view.ports) {
        burned += p.ok;
        failed += p.failed;
        interrupted += p.interrupted;
        // The JSON library makes an object of a list of pairs that each begin with a string.
        ports.push_back({{"port", clean(p.port)},
                         {"state", p.state},
                         {"stage", p.stage},
                         {"step", clean(p.step)},
                         {"step_index", p.step_index},
                         {"step_total", p.step_total},
                         {"transfer", clean(p.transfer)},
                         {"phase", clean(p.phase)},
                         {"bytes_done", p.bytes_done},
                         {"bytes_total", p.bytes_total},
                         {"rate", p.rate},
                         {"elapsed", p.elapsed},
                         {"message", clean(p.message)},
                         {"log", clean(p.log)},
                         {"ok", p.ok},
                         {"failed", p.failed},
                         {"interrupted", p.interrupted}});
    }
    // Interrupted burns are left out of both yield and rate. With 45 burned and 5 failed the yield
    // is 90.
    const long ended = burned + failed;
    // Hours are counted from the first burn, so waiting before it does not lower the rate. With
    // uptime 7800 and first burn at 600 this is 2 hours, and 50 ended burns give 25 per hour.
    const double hours = view.first_burn >= 0 ? (view.uptime - view.first_burn) / 3600.0 : 0;
    json counts = {{"burned", burned},
                   {"failed", failed},
                   {"interrupted", interrupted},
                   {"yield", ended > 0 ? 100.0 * static_cast<double>(burned) / static_cast<double>(ended) : 0.0},
                   // Over less than a minute the rate says nothing yet.
                   {"per_hour", hours * 60 >= 1 ? static_cast<double>(ended) / hours : 0.0}};
    json out = {{"station", clean(view.station)},
                {"package", clean(view.package)},
                {"package_sha256", clean(view.package_sha256)},
                {"finished", view.finished},
                {"uptime", view.uptime},
                {"time", view.time_ms},
                {"counts", counts},
                {"ports", ports}};
    return out.dump();
}
