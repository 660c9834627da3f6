// Starting a program for the flow without a shell: io.popen runs /bin/sh,
// which then runs the program, and on a production PC that start costs as
// much as the program's own (a burn runs `update` a dozen times). The
// program gets the words as its argv, inherits pkgburner's environment,
// standard input and signal dispositions (as a popen child does), and writes
// its standard output and error into one pipe that the flow reads.
#pragma once

#include <lua.hpp>

extern "C" {

// run_program(words): starts words[1] (looked up in PATH as a shell would,
// when it holds no '/') with the words as its argv. Returns a file handle of
// the io library that reads the program's output (standard output and error
// joined); its close waits for the program and returns what io.popen's close
// returns (true or nil, "exit" or "signal", the code). When the program
// cannot be started: nil, why, and the errno value.
int c_run_program(lua_State* L);

}  // extern "C"
