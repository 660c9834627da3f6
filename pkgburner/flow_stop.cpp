// Signal handling of the flow host. The handler only records the signal and
// makes the flow's main thread check at its very next step (lua_sethook may
// be called from a signal handler; Lua's own interpreter does the same), so
// a flow that comes back from a wait does not start another one. On a second
// signal it removes the unpack folder, writes a fixed line and exits. The
// Lua side otherwise polls from a count hook, which every coroutine inherits
// from the thread that creates it. A hook at every step would cost a function
// call per VM instruction; one every kStepsPerCheck costs a few percent of
// pure Lua work. Once stopped, the hook runs at every step.
#include "flow_stop.h"

#include <unistd.h>

#include <csignal>

#include "unpack_dir.h"

namespace {

constexpr int kStepsPerCheck = 1000;

volatile sig_atomic_t stop_signal = 0;
lua_State* volatile armed_state = nullptr;

void check_stop(lua_State* L, lua_Debug*) {
    if (stop_signal == 0) return;
    // From now on at every step, here and in the main thread (and so in every
    // coroutine made from now on): a loop that catches the error gets it again
    // at its very next step, outside the pcall.
    lua_sethook(L, check_stop, LUA_MASKCOUNT, 1);
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
    lua_State* main_thread = lua_tothread(L, -1);
    lua_pop(L, 1);
    if (main_thread != nullptr && main_thread != L) lua_sethook(main_thread, check_stop, LUA_MASKCOUNT, 1);
    luaL_error(L, "flow stopped by %s", flow_stop_signal_name(stop_signal));
}

void on_signal(int signal_number) {
    if (stop_signal != 0) {
        // A write to a closed pipe fails again at each try: not a second request.
        if (signal_number == SIGPIPE) return;
        unpack_dir_remove();
        static constexpr char kAtOnce[] = "MSG[TLS]Second signal: stopped at once\n";
        [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, kAtOnce, sizeof kAtOnce - 1);
        _exit(128 + signal_number);
    }
    stop_signal = signal_number;
    if (armed_state != nullptr) lua_sethook(armed_state, check_stop, LUA_MASKCOUNT, 1);
}

// A closed terminal and a reader gone (burn-all killed, a closed pipe) end
// the run as a stop does, so the unpack folder goes with it.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

}  // namespace

void flow_stop_install() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : kStopSignals) sigaddset(&action.sa_mask, signal_number);
    // No SA_RESTART: a flow waiting in a read gets EINTR and comes back to Lua.
    action.sa_flags = 0;
    for (const int signal_number : kStopSignals) sigaction(signal_number, &action, nullptr);
}

void flow_stop_arm(lua_State* L) {
    lua_sethook(L, check_stop, LUA_MASKCOUNT, kStepsPerCheck);
    armed_state = L;
    // A signal that came before the state existed.
    if (stop_signal != 0) lua_sethook(L, check_stop, LUA_MASKCOUNT, 1);
}

int flow_stop_signal() { return stop_signal; }

const char* flow_stop_signal_name(int signal_number) {
    switch (signal_number) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        case SIGPIPE:
            return "SIGPIPE";
        default:
            return "signal";
    }
}
