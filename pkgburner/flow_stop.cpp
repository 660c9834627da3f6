// Signal handling of the flow host. The handler only records the signal (and
// on a second one writes a fixed line and exits): the Lua side polls for it
// from a count hook, which every coroutine inherits from the thread that
// creates it. A hook at every step would cost a function call per VM
// instruction; one every kStepsPerCheck costs a few percent of pure Lua work.
// Once stopped, the hook runs at every step.
#include "flow_stop.h"

#include <unistd.h>

#include <csignal>

namespace {

constexpr int kStepsPerCheck = 1000;

volatile sig_atomic_t stop_signal = 0;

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
        static constexpr char kAtOnce[] = "MSG[TLS]Second signal: stopped at once\n";
        [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, kAtOnce, sizeof kAtOnce - 1);
        _exit(128 + signal_number);
    }
    stop_signal = signal_number;
}

}  // namespace

void flow_stop_install() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    // No SA_RESTART: a flow waiting in a read gets EINTR and comes back to Lua.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void flow_stop_arm(lua_State* L) { lua_sethook(L, check_stop, LUA_MASKCOUNT, kStepsPerCheck); }

int flow_stop_signal() { return stop_signal; }

const char* flow_stop_signal_name(int signal_number) {
    switch (signal_number) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        default:
            return "signal";
    }
}
