// Where the programs and files the tests use lie in the build tree. The
// tests name them relative to the tree's root: a test file then compiles to
// the same object in every build of the suite (plain and sanitized), so a
// compiler cache serves the second build from the first.
#pragma once

namespace test_build_tree {

// `relative` below the build tree's root, as a path that lives as long as
// the program.
const char* Path(const char* relative);

// Whether the programs under test are built with the sanitizers.
bool ProgramsSanitized();

}  // namespace test_build_tree
