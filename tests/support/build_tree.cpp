/*
 * Joins names to a build root fixed at compile time, and reports a compile-time flag for sanitized
 * programs.
 */
#include "build_tree.h"

#include <mutex>
#include <set>
#include <string>

namespace test_build_tree {

const char* Path(const char* relative) {
    static std::mutex lock;
    static std::set<std::string> paths;  // nodes never move: their text stays put
    const std::lock_guard<std::mutex> hold(lock);
    // A repeated name finds the stored string, so it yields the same pointer.
    return paths.insert(std::string(ZRV_BUILD_TREE) + "/" + relative).first->c_str();
}

bool ProgramsSanitized() {
#ifdef ZRV_PROGRAMS_SANITIZED
    return true;
#else
    return false;
#endif
}

}  // namespace test_build_tree
