#include "flow_spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

// The io library's handle with the child it waits for at close.
struct program_stream {
    luaL_Stream stream;
    pid_t pid;
};

int close_program(lua_State* L) {
    auto* program = static_cast<program_stream*>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
    std::fclose(program->stream.f);
    int status = 0;
    pid_t waited = -1;
    do {
        waited = ::waitpid(program->pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    return luaL_execresult(L, waited < 0 ? -1 : status);
}

struct file_actions {
    posix_spawn_file_actions_t actions;
    file_actions() { posix_spawn_file_actions_init(&actions); }
    ~file_actions() { posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

extern "C" {

int c_run_program(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    const lua_Integer count = luaL_len(L, 1);
    luaL_argcheck(L, count >= 1, 1, "no program named");
    std::vector<std::string> words;
    for (lua_Integer i = 1; i <= count; ++i) {
        lua_geti(L, 1, i);
        std::size_t length = 0;
        const char* word = lua_tolstring(L, -1, &length);
        if (word == nullptr) return luaL_argerror(L, 1, "words must be strings");
        // argv cannot carry a NUL byte: such a word would reach the program cut short.
        if (std::strlen(word) != length) return luaL_argerror(L, 1, "a word holds a NUL byte");
        words.emplace_back(word, length);
        lua_pop(L, 1);
    }
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    // The handle exists before the program does, so no error of Lua's can
    // leave a child that nobody waits for. Until it is set up it reads as closed.
    auto* program = static_cast<program_stream*>(lua_newuserdata(L, sizeof(program_stream)));
    program->stream.f = nullptr;
    program->stream.closef = nullptr;
    program->pid = -1;
    luaL_setmetatable(L, LUA_FILEHANDLE);

    int ends[2];
    // Close-on-exec: no other program the flow starts holds this pipe open.
    if (::pipe2(ends, O_CLOEXEC) != 0) return luaL_fileresult(L, 0, nullptr);
    FILE* reader = ::fdopen(ends[0], "r");
    if (reader == nullptr) {
        const int error = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        errno = error;
        return luaL_fileresult(L, 0, nullptr);
    }
    file_actions actions;
    posix_spawn_file_actions_adddup2(&actions.actions, ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions.actions, ends[1], STDERR_FILENO);
    pid_t pid = -1;
    const int error = ::posix_spawnp(&pid, argv[0], &actions.actions, nullptr, argv.data(), environ);
    ::close(ends[1]);
    if (error != 0) {
        std::fclose(reader);
        errno = error;
        return luaL_fileresult(L, 0, nullptr);
    }
    program->pid = pid;
    program->stream.f = reader;
    program->stream.closef = close_program;
    return 1;
}

}  // extern "C"
