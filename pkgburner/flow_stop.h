// Stopping a running flow on SIGINT, SIGTERM, SIGHUP or SIGPIPE. The first
// signal makes the flow raise a Lua error at its next step (in a coroutine:
// within its next thousand steps), and again at every step after, so that a
// pcall in the flow cannot hold it; the host then ends with a message and
// the status 128 + the signal number. A flow that does not come back to Lua
// (waiting for a child program, say) is ended by a second signal at once,
// after its unpack folder has been removed.
#pragma once

#include <lua.hpp>

// Installs the signal handlers; call before the Lua state exists.
void flow_stop_install();
// Makes the flow of this state, and of every coroutine it creates from now
// on, stoppable: a count hook checks for a signal.
void flow_stop_arm(lua_State* L);
// The signal that asked the flow to stop, or 0.
int flow_stop_signal();
// "SIGINT", "SIGTERM", "SIGHUP", "SIGPIPE", or "signal".
const char* flow_stop_signal_name(int signal_number);
