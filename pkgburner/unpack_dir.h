// The unpack folder belongs to pkgburner, which made it: it holds the chip
// password and a copy of every packed image, so it is removed with all it
// holds when the run ends, whichever way it ends (return, exit, `die`, a
// panic of the Lua state, a stop signal, a second one that ends at once). A
// flow that wants a file to outlive the run copies it elsewhere.
#pragma once

#include <string>

// Takes ownership of the folder `path` (made by create_temp_unique_dir):
// from now on every exit removes it. Call once, right after it was made.
void unpack_dir_own(const std::string& path);

// Removes the owned folder and everything below it; nothing when none is
// owned. Uses system calls only (no allocation, no stdio), so a signal
// handler may call it; calling it again is harmless. 0, or -1 when
// something could not be removed.
int unpack_dir_remove();

// Removes the folder `path` and everything below it, links removed and never
// followed, in the same async-signal-safe way. 0, or -1 when something could
// not be removed (a folder nested deeper than the walk goes, a right
// missing).
int remove_tree(const char* path);
