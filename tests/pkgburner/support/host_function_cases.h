// Runs chunks of Lua in pkgburner's own interpreter state, as a flow calls
// the host functions, and compares the text each chunk returns.
#pragma once

#include <gtest/gtest.h>
#include <lua.hpp>

#include <string>
#include <vector>

#include "zrv_load_lua_flow.h"

struct HostFunctionCase {
    std::string code;
    const char* want;
};

inline void ExpectHostFunctionCases(const std::vector<HostFunctionCase>& cases) {
    lua_State* L = nullptr;
    ASSERT_EQ(zrv_lua_state_init(&L), 0);
    for (const HostFunctionCase& c : cases) {
        ASSERT_EQ(luaL_loadstring(L, c.code.c_str()), LUA_OK) << c.code;
        ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK) << lua_tostring(L, -1);
        EXPECT_STREQ(lua_tostring(L, -1), c.want) << c.code;
        lua_pop(L, 1);
    }
    lua_close(L);
}
